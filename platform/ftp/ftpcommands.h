#pragma once

#include <QByteArray>
#include <QHostAddress>

// The command that tells the server where to open the data connection: "PORT h1,h2,h3,h4,p1,p2"
// for an IPv4 address (an IPv4-mapped IPv6 address counts as IPv4), "EPRT |2|address|port|" for
// IPv6, without a scope id (it means nothing on the server's side). Empty for anything else.
QByteArray ftpPortCommand(const QHostAddress &address, quint16 port);

// The address to use in place of the given one: IPv4-mapped IPv6 addresses become plain IPv4,
// anything else stays as it is.
QHostAddress ftpPlainAddress(const QHostAddress &address);
