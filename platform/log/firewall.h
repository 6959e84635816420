#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QObject;

// Windows: what the firewall says of a program, through its own COM interface: whether it is on in
// the profiles active now, and the inbound rules that name the program.
struct FirewallProfile
{
    QString name;
    bool on = false;
    bool blockAllInbound = false;
};
struct FirewallRule
{
    QString name;
    bool enabled = false;
    bool allow = false;
    long protocol = 0; // IANA number; 256: any
    long profiles = 0; // NET_FW_PROFILE_TYPE2 bits
    QString remoteAddresses; // as the firewall writes them, e.g. "192.168.99.100/255.255.255.255"
};
struct FirewallView
{
    QString unreadable; // why the firewall could not be read at all; empty where it could
    bool rulesRead = false;
    QList<FirewallProfile> activeProfiles;
    QList<FirewallRule> inboundRules;
};
#ifdef Q_OS_WIN
// On the calling thread, which has COM initialised; it may take a while.
FirewallView readFirewall(const QString &program);
// The view as the support log writes it, one line each.
QStringList firewallLines(const FirewallView &view, const QString &program);
QString firewallRuleLine(const FirewallRule &rule);
#endif

// Windows: the view of this program, read in a thread of its own. `done` gets the lines for the log
// within `limitMs`, in the thread of `context`; elsewhere than on Windows it is not called.
void queryFirewallRules(QObject *context, int limitMs, std::function<void(QStringList)> done);
