// The points of the installation: where the setup put the program, its firewall rule, the
// signatures, the folder's rights and the running program's mutex.
#include "points.h"

#include "app/runningmutex.h"
#include "device/deviceprofile.h"
#include "platform/log/firewall.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHostAddress>

#include <utility>

#include <windows.h>

#include <aclapi.h>
#include <netfw.h>
#include <sddl.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace {
// The pointer leads into the string's own buffer and holds only while that string lives unchanged.
// A temporary passed in lives to the end of the full expression, which is enough for a system call
// in that same expression.
const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

// An absent value, one of another type and one too long for the buffer all come back as an empty
// string. The size passed is 2046 of the 2048 bytes, so the last character stays zero from the
// initialisation; 1022 characters and their terminator are the longest text that fits.
QString registryText(HKEY key, const wchar_t *name)
{
    wchar_t value[1024] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return {};
    return QString::fromWCharArray(value);
}

QString installedProgram(const Installation &installation)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(installation.folder)
                           + u"/" KALVORA_PROGRAM_NAME ""_qs);
}

// The missing installation is a failure once, in checkInstallation(); the points that depend on it
// use this result and stay NotRun, so one cause is not counted several times.
PointResult notInstalled(const QString &point)
{
    return { point, PointResult::NotRun, u"the program is not installed on this PC"_qs };
}
} // namespace

Installation findInstallation()
{
    Installation installation;
    HKEY key = nullptr;
    // The 64-bit view is named outright, so the same key is read whether this check is built for
    // 32 or 64 bits. Where the key cannot be opened, both fields stay empty, and the empty folder
    // is what the other points go by.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, KALVORA_UNINSTALL_KEY, 0, KEY_READ | KEY_WOW64_64KEY,
                        &key)
        != ERROR_SUCCESS)
        return installation;
    installation.folder = registryText(key, L"InstallLocation");
    installation.version = registryText(key, L"DisplayVersion");
    ::RegCloseKey(key);
    return installation;
}

PointResult checkInstallation(const Installation &installation)
{
    PointResult result{ u"installation"_qs };
    if (installation.folder.isEmpty()) {
        result.status = PointResult::Fail;
        result.seen = u"no entry of the setup in Apps & Features: install the program first"_qs;
        return result;
    }
    const bool present = QFileInfo(installedProgram(installation)).isFile();
    // Compared as plain text, so 1.2 and 1.2.0 would count as different versions.
    const bool sameVersion = installation.version == QString::fromLatin1(KALVORA_VERSION);
    // All four texts go into one arg() call, which replaces them in a single pass; a folder whose
    // name holds something like %4 is therefore shown as it is.
    result.seen = u"version %1 in %2%3; this check is of version %4"_qs.arg(
            installation.version, installation.folder,
            present ? QString() : u", but " KALVORA_PROGRAM_NAME " is not there"_qs,
            QString::fromLatin1(KALVORA_VERSION));
    result.status = present && sameVersion ? PointResult::Pass : PointResult::Fail;
    return result;
}

// The setup makes one inbound rule for the installed program: enabled, allowing TCP from the
// device's address alone, in every profile; no enabled rule may block it.
PointResult checkFirewallRule(const Installation &installation)
{
    PointResult result{ u"firewall-rule"_qs };
    if (installation.folder.isEmpty())
        return notInstalled(result.point);
    const QString program = installedProgram(installation);
    // A successful call, including the one that finds COM already started in this mode, must be
    // balanced by CoUninitialize(). A failed one, as when the thread already uses another mode,
    // must not be, or it would take COM away from whoever started it.
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const FirewallView view = readFirewall(program);
    if (SUCCEEDED(init))
        ::CoUninitialize();
    const QStringList lines = firewallLines(view, program);
    result.seen = lines.join(u"; "_qs);
    // The status stays NotRun, while the lines that were read still go into the report.
    if (runsUnderWine()) {
        result.seen = u"Wine has no firewall; seen: "_qs + result.seen;
        return result;
    }
    const QHostAddress device(Kalvora.address.toString());
    const auto fromDeviceOnly = [&](const QString &remote) {
        const QStringList entries = remote.split(u',', Qt::SkipEmptyParts);
        for (const QString &entry : entries) {
            const QString text = entry.trimmed();
            const auto [address, length] = text.contains(u'/')
                    ? QHostAddress::parseSubnet(text)
                    : std::pair<QHostAddress, int>(QHostAddress(text), 32);
            if (address != device || length != 32)
                return false;
        }
        return !entries.isEmpty();
    };
    // The USB link's network may be any of them, often public.
    const long everyProfile =
            NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE | NET_FW_PROFILE2_PUBLIC;
    bool allowed = false;
    bool blocked = false;
    // The order of the rules does not matter, because the two flags are weighed only after the
    // loop. A block counts whatever its protocol, addresses or profiles, while an allowing rule
    // must fit in all three. The profile bits are 1, 2 and 4: a rule for private and public
    // networks has 6, which lacks the domain bit of 7 and is passed over.
    for (const FirewallRule &rule : view.inboundRules) {
        if (!rule.enabled)
            continue;
        if (!rule.allow)
            blocked = true;
        else if (rule.protocol == NET_FW_IP_PROTOCOL_TCP && fromDeviceOnly(rule.remoteAddresses)
                 && (rule.profiles & everyProfile) == everyProfile)
            allowed = true;
    }
    // Something the query could not read fails the point even beside a fitting rule, as a blocking
    // rule might have gone unseen.
    result.status = view.unreadable.isEmpty() && allowed && !blocked ? PointResult::Pass
                                                                     : PointResult::Fail;
    return result;
}

namespace {
// Whether the file's signature carries a time stamp: an Authenticode or an RFC 3161 countersignature.
bool timeStamped(const QString &path)
{
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    // Asks for an embedded signature only, so a file without one inside it ends here as not
    // time-stamped.
    if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, wide(path),
                            CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                            CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store,
                            &message, nullptr))
        return false;
    bool found = false;
    DWORD size = 0;
    // The first call only asks for the size. It fails where the first signer has no
    // unauthenticated attributes, and since a countersignature is kept among these, that means
    // there is no time stamp.
    if (::CryptMsgGetParam(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &size) && size) {
        QByteArray buffer(int(size), Qt::Uninitialized);
        if (::CryptMsgGetParam(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, buffer.data(), &size)) {
            // The structure and the pointers in it lie within the buffer, which must therefore
            // outlive the loop.
            const auto *attributes = reinterpret_cast<const CRYPT_ATTRIBUTES *>(buffer.constData());
            for (DWORD i = 0; i < attributes->cAttr; ++i) {
                const char *oid = attributes->rgAttr[i].pszObjId;
                // Only the attribute's type is looked at; the countersignature itself is not
                // verified here.
                if (qstrcmp(oid, szOID_RSA_counterSign) == 0
                    || qstrcmp(oid, szOID_RFC3161_counterSign) == 0)
                    found = true;
            }
        }
    }
    ::CryptMsgClose(message);
    ::CertCloseStore(store, 0);
    return found;
}

// Windows' own check (WinVerifyTrust, as Explorer and Get-AuthenticodeSignature use it), without
// asking the network for revocation lists.
LONG verifyTrust(const QString &path)
{
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wide(path);
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // The verification leaves state behind that belongs to this data structure. The second call
    // with the close action frees it and is needed after a failed check too, so the status is kept
    // from the first call.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // An invalid window handle together with the choice of no user interface tells Windows that
    // nobody is there to answer a dialog.
    const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return status;
}
} // namespace

PointResult checkSignatures(const Installation &installation)
{
    PointResult result{ u"signatures"_qs };
    if (installation.folder.isEmpty())
        return notInstalled(result.point);
    QStringList untrusted, unstamped;
    int files = 0;
    QDirIterator it(installation.folder, { u"*.exe"_qs, u"*.dll"_qs }, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir::toNativeSeparators(it.next());
        const QString name = QDir(installation.folder).relativeFilePath(path);
        ++files;
        const LONG status = verifyTrust(path);
        // A file goes into one list at most, as the time stamp is looked for only after the
        // signature is trusted. The subtraction below relies on that: 12 files with 1 untrusted
        // and 2 unstamped leave 9. The cast to unsigned shows a negative status in its usual form,
        // -2146762496 as 0x800b0100.
        if (status != ERROR_SUCCESS)
            untrusted << u"%1 (0x%2)"_qs.arg(name).arg(quint32(status), 8, 16, QChar(u'0'));
        else if (!timeStamped(path))
            unstamped << name;
    }
    result.seen = u"%1 exe and DLL files, %2 trusted and time-stamped"_qs.arg(files).arg(
            files - untrusted.size() - unstamped.size());
    if (!untrusted.isEmpty())
        result.seen += u"; not trusted: "_qs + untrusted.join(u", "_qs);
    if (!unstamped.isEmpty())
        result.seen += u"; no time stamp: "_qs + unstamped.join(u", "_qs);
    if (runsUnderWine()) {
        result.seen = u"Wine's WinVerifyTrust is not Windows' own (no Windows root store and "
                      u"policy); seen: "_qs
                + result.seen;
        return result;
    }
    // Without the test for at least one file, a folder with no exe or DLL in it would pass with
    // two empty lists.
    result.status = files > 0 && untrusted.isEmpty() && unstamped.isEmpty() ? PointResult::Pass
                                                                            : PointResult::Fail;
    return result;
}

namespace {
// Rights that let a user change what the folder holds or who may.
constexpr ACCESS_MASK Writing = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA
        | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// The SIDs every standard user holds: everyone, authenticated and interactive users, the Users group.
const QStringList StandardUserGroups{ u"S-1-1-0"_qs, u"S-1-5-11"_qs, u"S-1-5-4"_qs,
                                      u"S-1-5-32-545"_qs };

// This user, who may hold administrators' rights only when elevated: owning a file gives WRITE_DAC.
QString thisUser()
{
    QString sid;
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        // Room enough for the structure and the SID behind it, which takes 68 bytes at most. The
        // SID pointer leads into this buffer, so the text is made while the buffer is still in
        // scope.
        char buffer[256];
        DWORD size = 0;
        wchar_t *text = nullptr;
        if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)
            && ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &text)) {
            sid = QString::fromWCharArray(text);
            ::LocalFree(text);
        }
        ::CloseHandle(token);
    }
    return sid;
}

// What of `path` the standard users may write by its DACL, and who of them owns it (an owner may
// always change the DACL).
QString writableBy(const QString &path, const QStringList &owners)
{
    // Owner and DACL point into the descriptor, so that alone is freed, and only after the loop
    // has finished with both. An empty result means nothing was found; rights that cannot be read
    // give a text as well, and so count against the folder.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(wide(path), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return u"rights not readable"_qs;
    QStringList who;
    // A missing DACL is not an empty one: without a DACL Windows grants everybody everything,
    // while an empty DACL grants nothing.
    if (!dacl)
        who << u"no DACL: everyone may write"_qs;
    for (const QString &text : owners) {
        PSID sid = nullptr;
        if (!::ConvertStringSidToSidW(wide(text), &sid))
            continue;
        // Ownership is tested for each SID passed in, this user's included, because it counts even
        // where the DACL gives no right to write.
        if (owner && ::EqualSid(owner, sid))
            who << text + u" owns it"_qs;
        TRUSTEEW trustee{};
        ::BuildTrusteeWithSidW(&trustee, sid);
        ACCESS_MASK rights = 0;
        // The DACL is evaluated for the groups only; this user's own SID serves the owner test
        // alone. Read and execute, 0x1200a9, shares no bit with the writing rights and is not
        // listed, while modify, 0x1301bf, leaves 0x10116 and is.
        if (dacl && StandardUserGroups.contains(text)
            && ::GetEffectiveRightsFromAclW(dacl, &trustee, &rights) == ERROR_SUCCESS
            && (rights & Writing))
            who << u"%1 0x%2"_qs.arg(text).arg(quint32(rights & Writing), 0, 16);
        ::LocalFree(sid);
    }
    ::LocalFree(descriptor);
    return who.join(u", "_qs);
}

} // namespace

PointResult checkFolderRights(const Installation &installation)
{
    PointResult result{ u"folder-rights"_qs };
    if (installation.folder.isEmpty())
        return notInstalled(result.point);
    QStringList sids = StandardUserGroups;
    // Where the user's SID cannot be found out, the check goes on with the groups alone.
    if (const QString user = thisUser(); !user.isEmpty())
        sids << user;
    QStringList writable;
    int looked = 0;
    const auto look = [&](const QString &path) {
        ++looked;
        const QString who = writableBy(QDir::toNativeSeparators(path), sids);
        if (!who.isEmpty())
            writable << QDir(installation.folder).relativeFilePath(path) + u": "_qs + who;
    };
    // The iterator lists what is inside the folder but not the folder itself, whose rights decide
    // who may add files, so it is looked at separately.
    look(installation.folder);
    QDirIterator it(installation.folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        look(it.next());
    result.seen = u"%1 files and folders, %2 a standard user may write"_qs.arg(looked).arg(
            writable.size());
    // At most five entries are spelled out to keep the line readable; the count before them covers
    // everything found by reading the rights.
    if (!writable.isEmpty())
        result.seen += u": "_qs + writable.mid(0, 5).join(u"; "_qs);
    // Unelevated, this check is a standard user: it tries to write there itself.
    if (!elevated()) {
        const QString probe = QDir(installation.folder).filePath(u"kalvora-pc-check.probe"_qs);
        // CREATE_NEW fails where the name already exists, so no present file is overwritten, and
        // the delete-on-close flag makes Windows remove the probe as soon as its handle is closed.
        const HANDLE handle =
                ::CreateFileW(wide(QDir::toNativeSeparators(probe)), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
            // Joins the list so that the point fails even if the rights as read showed nothing.
            // The count in the text was made earlier and leaves the probe out, hence the sentence
            // of its own.
            writable << probe;
            result.seen += u"; this unelevated check could create a file there"_qs;
        } else {
            result.seen += u"; this unelevated check could not create a file there"_qs;
        }
    } else {
        result.seen += u" (run elevated: the rights were read, not tried)"_qs;
    }
    if (runsUnderWine()) {
        result.seen = u"Wine keeps no Windows rights on files; seen: "_qs + result.seen;
        return result;
    }
    result.status = writable.isEmpty() ? PointResult::Pass : PointResult::Fail;
    return result;
}

namespace {
// Gives the DACL in its SDDL text form, or an empty string where the conversion fails. Windows
// allocates the text, so it is copied before being freed.
QString daclText(PSECURITY_DESCRIPTOR descriptor)
{
    wchar_t *text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
        return {};
    const QString dacl = QString::fromWCharArray(text);
    ::LocalFree(text);
    return dacl;
}

// Whether two DACLs grant the same, ACE by ACE. Windows may store a mutex's generic rights as the
// specific ones they stand for (GENERIC_ALL as MUTANT_ALL_ACCESS), so both sides are compared mapped.
bool sameMutexDacl(PSECURITY_DESCRIPTOR a, PSECURITY_DESCRIPTOR b)
{
    // The order is read, write, execute, all. GENERIC_ALL, 0x10000000, is thus mapped to 0x1f0001,
    // while a mask without generic bits, such as SYNCHRONIZE, passes through unchanged.
    GENERIC_MAPPING mapping{ STANDARD_RIGHTS_READ | MUTANT_QUERY_STATE, STANDARD_RIGHTS_WRITE,
                             STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, MUTANT_ALL_ACCESS };
    PACL acls[2] = {};
    BOOL present = FALSE, defaulted = FALSE;
    // An absent or null DACL on either side counts as different, even if both lack one.
    if (!::GetSecurityDescriptorDacl(a, &present, &acls[0], &defaulted) || !present
        || !::GetSecurityDescriptorDacl(b, &present, &acls[1], &defaulted) || !present || !acls[0]
        || !acls[1] || acls[0]->AceCount != acls[1]->AceCount)
        return false;
    // Entries are compared by position, so the same entries in another order count as different.
    for (DWORD i = 0; i < acls[0]->AceCount; ++i) {
        ACCESS_ALLOWED_ACE *aces[2] = {};
        if (!::GetAce(acls[0], i, reinterpret_cast<void **>(&aces[0]))
            || !::GetAce(acls[1], i, reinterpret_cast<void **>(&aces[1])))
            return false;
        // The header is common to all kinds of ACE, but the mask and the SID lie where this
        // structure has them only in the plain allowing kind. The type must therefore be tested
        // first; two equal denying entries also end as different.
        if (aces[0]->Header.AceType != ACCESS_ALLOWED_ACE_TYPE
            || aces[1]->Header.AceType != ACCESS_ALLOWED_ACE_TYPE
            || aces[0]->Header.AceFlags != aces[1]->Header.AceFlags
            || !::EqualSid(&aces[0]->SidStart, &aces[1]->SidStart))
            return false;
        ACCESS_MASK masks[2] = { aces[0]->Mask, aces[1]->Mask };
        ::MapGenericMask(&masks[0], &mapping);
        ::MapGenericMask(&masks[1], &mapping);
        if (masks[0] != masks[1])
            return false;
    }
    return true;
}
} // namespace

// The mutex as the program makes it: where no copy runs, this check makes it through the
// program's own code; either way its DACL is read back by name, as the setup opens it.
PointResult checkRunningMutex()
{
    PointResult result{ u"running-mutex"_qs };
    // READ_CONTROL is what reading the DACL needs. A refused open looks like no running copy at
    // first, but the second try below then meets the same refusal and the error code tells the two
    // apart.
    HANDLE mutex = ::OpenMutexW(READ_CONTROL | SYNCHRONIZE, FALSE, runningMutexName());
    const bool running = mutex != nullptr;
    if (!running) {
        holdRunningMutex();
        mutex = ::OpenMutexW(READ_CONTROL | SYNCHRONIZE, FALSE, runningMutexName());
    }
    if (!mutex) {
        // Belongs to the latest open and is read before the string work below can change it.
        const DWORD error = ::GetLastError();
        // A denied access says only that this user may not look, so the point stays NotRun; with
        // another error, the mutex could not be found even after the program's own code was to
        // make it.
        result.status = error == ERROR_ACCESS_DENIED ? PointResult::NotRun : PointResult::Fail;
        result.seen = u"%1 cannot be opened to read its security: error %2%3"_qs
                              .arg(QString::fromWCharArray(runningMutexName()))
                              .arg(error)
                              .arg(error == ERROR_ACCESS_DENIED
                                           ? u" (the program runs as another user or elevated: "
                                             u"close it, or run this check as administrator)"_qs
                                           : QString());
        return result;
    }
    PSECURITY_DESCRIPTOR seen = nullptr;
    PSECURITY_DESCRIPTOR expected = nullptr;
    // The descriptor returned is a separate allocation, so the mutex handle can be closed before
    // it is evaluated. On failure it is set to null, which the text and the verdict below both
    // test for.
    if (::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                          nullptr, nullptr, &seen)
        != ERROR_SUCCESS)
        seen = nullptr;
    ::CloseHandle(mutex);
    // The program's security text is turned into a descriptor so that the two can be compared
    // entry by entry; the texts themselves may differ where Windows has stored generic rights as
    // specific ones.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                runningMutexSecurity(), SDDL_REVISION_1, &expected, nullptr))
        expected = nullptr;
    result.seen = u"%1 (%2) has %3, the program makes it with %4"_qs.arg(
            QString::fromWCharArray(runningMutexName()),
            running ? u"held by the running program"_qs : u"made by the program's code here"_qs,
            seen ? daclText(seen) : u"no readable DACL"_qs,
            QString::fromWCharArray(runningMutexSecurity()));
    // Both descriptors must be there: one that could not be read or converted makes the point
    // fail. The frees after it run in either case, as LocalFree() accepts null.
    result.status = seen && expected && sameMutexDacl(seen, expected) ? PointResult::Pass
                                                                      : PointResult::Fail;
    ::LocalFree(seen);
    ::LocalFree(expected);
    return result;
}
