#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// What the check found, one line per point, and the steps left to a person.
struct PointResult
{
    enum Status { Pass, Fail, NotRun };
    PointResult(const QString &name, Status result = NotRun, const QString &saw = {})
        : point(name), status(result), seen(saw)
    {
    }
    QString point; // a short name that stays the same from release to release
    Status status;
    QString seen; // what it saw; for NotRun, also why
};

class Report
{
public:
    void header(const QString &line) { m_header << line; }
    void add(const PointResult &result) { m_results << result; }
    bool failed() const;
    // The whole report, with the steps for a person at its end.
    QString text() const;

private:
    QStringList m_header;
    QList<PointResult> m_results;
};

// Where the check runs: Wine, or a real Windows. Wine passes for a Windows 10 and answers some of
// what the check asks in ways of its own.
bool runsUnderWine();
QString wineVersion();
// Whether this process runs with administrators' rights (elevated).
bool elevated();
