/*
 * On Windows, reads the firewall's active profiles and its inbound rules for this program over
 * COM, and words them as log lines. queryFirewallRules starts a detached thread and a timer; both
 * end in the same deliver closure, which lets the first one through and queues `done` on the
 * context's thread. The thread runs readFirewall and hands the view to firewallLines. The view can
 * be partial: `unreadable` and `rulesRead` say how far the reading came, and the lines depend on
 * them. Elsewhere the query does nothing.
 */
#include "firewall.h"

#ifdef Q_OS_WIN
#  include <QCoreApplication>
#  include <QDir>
#  include <QMetaObject>
#  include <QPointer>
#  include <QTimer>

#  include <memory>
#  include <mutex>
#  include <thread>

#  include <netfw.h>
#  include <oleauto.h>
#  include <windows.h>
#  include <wrl/client.h>

namespace {
using Microsoft::WRL::ComPtr;

// Owns the string a COM getter stores through &s. Use one object per getter call: a second call
// would overwrite the pointer and leak the first string.
struct Bstr
{
    BSTR s = nullptr;
    ~Bstr() { SysFreeString(s); }
    QString text() const
    {
        // A null BSTR stands for an empty string, so it is a normal result here and not an error.
        return s ? QString::fromWCharArray(s, int(SysStringLen(s))) : QString();
    }
};

QString profileNames(long profiles)
{
    // The value for all profiles has each of the three bits set, so it must be tested before them.
    // Otherwise the bits add up: private and public give "private, public", and no bit gives an
    // empty text.
    if (profiles == NET_FW_PROFILE2_ALL)
        return u"all profiles"_qs;
    QStringList names;
    if (profiles & NET_FW_PROFILE2_DOMAIN)
        names << u"domain"_qs;
    if (profiles & NET_FW_PROFILE2_PRIVATE)
        names << u"private"_qs;
    if (profiles & NET_FW_PROFILE2_PUBLIC)
        names << u"public"_qs;
    return names.join(u", "_qs);
}
} // namespace

// The inbound rules whose program is `program`, and whether the firewall is on in the profiles
// that are active now.
FirewallView readFirewall(const QString &program)
{
    FirewallView view;
    ComPtr<INetFwPolicy2> policy;
    HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(policy.GetAddressOf()));
    if (FAILED(hr)) {
        // The cast to unsigned makes a failed, hence negative, HRESULT print as eight hex digits,
        // such as 0x80070005.
        view.unreadable = u"error 0x%1"_qs.arg(quint32(hr), 8, 16, QChar(u'0'));
        return view;
    }
    long current = 0;
    if (SUCCEEDED(policy->get_CurrentProfileTypes(&current))) {
        for (const NET_FW_PROFILE_TYPE2 profile :
             { NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC }) {
            // `current` is a bit mask, as a PC on several networks can have several profiles
            // active; each one gets its own entry.
            if (!(current & profile))
                continue;
            VARIANT_BOOL on = VARIANT_FALSE;
            VARIANT_BOOL blockAll = VARIANT_FALSE;
            policy->get_FirewallEnabled(profile, &on);
            policy->get_BlockAllInboundTraffic(profile, &blockAll);
            // Blocking all inbound traffic has no effect while the firewall is off, so it is
            // reported only together with `on`.
            view.activeProfiles.append({ profileNames(profile), on != VARIANT_FALSE,
                                         on != VARIANT_FALSE && blockAll != VARIANT_FALSE });
        }
    }
    ComPtr<INetFwRules> rules;
    ComPtr<IUnknown> enumerator;
    ComPtr<IEnumVARIANT> variants;
    if (FAILED(policy->get_Rules(rules.GetAddressOf()))
        || FAILED(rules->get__NewEnum(enumerator.GetAddressOf()))
        || FAILED(enumerator.As(&variants)))
        return view;
    // Set only once the enumerator exists, so that an empty rule list can be told from rules that
    // could not be read.
    view.rulesRead = true;
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    // At the end of the list Next returns S_FALSE. An error ends the loop too, and the rules
    // gathered so far are kept.
    while (variants->Next(1, &item, &fetched) == S_OK && fetched == 1) {
        ComPtr<INetFwRule> rule;
        if (item.vt == VT_DISPATCH && item.pdispVal
            && SUCCEEDED(item.pdispVal->QueryInterface(IID_PPV_ARGS(rule.GetAddressOf())))) {
            Bstr application;
            NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
            // Both paths must have the same form: `program` comes in cleaned with forward slashes,
            // so the rule's "C:\Tools\app.exe" is turned into "C:/Tools/app.exe" first. Case is
            // ignored, as Windows paths do. A rule without a program has an empty text here and
            // does not match.
            if (SUCCEEDED(rule->get_ApplicationName(&application.s))
                && SUCCEEDED(rule->get_Direction(&direction)) && direction == NET_FW_RULE_DIR_IN
                && QDir::cleanPath(QDir::fromNativeSeparators(application.text()))
                                .compare(program, Qt::CaseInsensitive)
                        == 0) {
                Bstr name, remote;
                VARIANT_BOOL enabled = VARIANT_FALSE;
                NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
                FirewallRule found;
                rule->get_Name(&name.s);
                rule->get_Enabled(&enabled);
                rule->get_Action(&action);
                rule->get_Profiles(&found.profiles);
                rule->get_Protocol(&found.protocol);
                rule->get_RemoteAddresses(&remote.s);
                found.name = name.text();
                found.enabled = enabled != VARIANT_FALSE;
                found.allow = action == NET_FW_ACTION_ALLOW;
                found.remoteAddresses = remote.text();
                view.inboundRules.append(found);
            }
        }
        // Releases the item's reference and empties the variant for the next round; `rule` held a
        // reference of its own from QueryInterface.
        VariantClear(&item);
    }
    return view;
}

void queryFirewallRules(QObject *context, int limitMs, std::function<void(QStringList)> done)
{
    // Whichever comes first, the answer or the limit, is delivered; the other is dropped.
    struct Once
    {
        std::mutex mutex;
        bool delivered = false;
    };
    // Shared, because the thread and the timer both outlive this call and either may be the last
    // to use it.
    const auto once = std::make_shared<Once>();
    const QPointer<QObject> target(context);
    // Runs in the worker thread or in the timer's. The lock covers just the flag, so `done` is
    // never called under it; the queued call runs it later from the event loop of the context's
    // thread.
    auto deliver = [once, target, done](const QStringList &lines) {
        {
            const std::lock_guard lock(once->mutex);
            if (once->delivered)
                return;
            once->delivered = true;
        }
        if (target)
            QMetaObject::invokeMethod(
                    target, [target, done, lines] { done(lines); }, Qt::QueuedConnection);
    };
    const QString program = QDir::cleanPath(QCoreApplication::applicationFilePath());
    // Detached because a COM call under way cannot be cancelled: a slow answer simply arrives
    // after the limit and is dropped by deliver.
    std::thread([program, deliver] {
        const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const QStringList lines = firewallLines(readFirewall(program), program);
        // Each successful CoInitializeEx, S_FALSE included, needs its CoUninitialize, and a failed
        // one must have none. The COM pointers are gone by now, since readFirewall released them
        // on returning.
        if (SUCCEEDED(init))
            CoUninitialize();
        deliver(lines);
    }).detach();
    // Bound to `context`, so the timer does not fire once that object is destroyed.
    QTimer::singleShot(limitMs, context, [deliver, limitMs] {
        deliver({ u"firewall: no answer within %1 ms"_qs.arg(limitMs) });
    });
}
QString firewallRuleLine(const FirewallRule &rule)
{
    // NET_FW_IP_PROTOCOL_ANY, which not every SDK's header names.
    constexpr long AnyProtocol = 256;
    // The texts go in through one arg() call, which replaces the markers in a single pass; a "%1"
    // inside a rule's name is therefore left alone. Protocols other than TCP and any appear as
    // their number, UDP as 17.
    return u"firewall: inbound rule \"%1\": %2, %3, protocol %4, %5, from %6"_qs.arg(
            rule.name, rule.enabled ? u"enabled"_qs : u"disabled"_qs,
            rule.allow ? u"allow"_qs : u"block"_qs,
            rule.protocol == NET_FW_IP_PROTOCOL_TCP ? u"TCP"_qs
                    : rule.protocol == AnyProtocol  ? u"any"_qs
                                                    : QString::number(rule.protocol),
            profileNames(rule.profiles), rule.remoteAddresses);
}

QStringList firewallLines(const FirewallView &view, const QString &program)
{
    if (!view.unreadable.isEmpty())
        return { u"firewall: cannot be read (%1)"_qs.arg(view.unreadable) };
    QStringList lines;
    for (const FirewallProfile &profile : view.activeProfiles)
        lines << u"firewall: %1 profile active, firewall %2%3"_qs.arg(
                profile.name, profile.on ? u"on"_qs : u"off"_qs,
                profile.blockAllInbound ? u", all inbound connections blocked"_qs : QString());
    // The profiles were read before the rules, so their lines are kept even where the rules
    // failed. Returning here also avoids claiming below that there is no rule.
    if (!view.rulesRead) {
        lines << u"firewall: the rules cannot be read"_qs;
        return lines;
    }
    for (const FirewallRule &rule : view.inboundRules)
        lines << firewallRuleLine(rule);
    if (view.inboundRules.isEmpty())
        lines << u"firewall: no inbound rule for %1"_qs.arg(QDir::toNativeSeparators(program));
    return lines;
}
#else
void queryFirewallRules(QObject *, int, std::function<void(QStringList)>) { }
#endif
