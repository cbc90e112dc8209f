// The OAuth 2.0 client and vessamo-token: the endpoint rule and the strict reading of a
// token answer; the store's files (owner-only, atomic, never through a link, only in a
// private folder); and the built program against a fake authorization server on loopback
// (tests/mail/fakeoauth.py): device and browser enrolment, refresh with rotation, the
// cached token, a revoked refresh token, a forged redirect, and answers refused.
#include "mail/oauth.h"
#include "mail/oauthstore.h"
#include "platform/stopsource.h"
#include "platform/tls.h"
#include "platform/wait.h"
#include "support/testcerts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace vessamo;
using namespace Qt::StringLiterals;

namespace {

mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

} // namespace

TEST(OAuthEndpoints, HttpsOrClearTextToLoopbackOnly)
{
    const std::pair<const char *, bool> rows[] = {
        {"https://oauth2.googleapis.com/token", true},
        {"http://127.0.0.1:8080/token", true},
        {"http://127.3.4.5/token", true},
        {"http://[::1]:9/token", true},
        {"http://192.0.2.1/token", false},
        {"http://login.example.com/token", false},
        {"http://127.0.0.1.example.com/token", false},
        {"http://localhost/token", false}, // a name: whatever resolves it decides
        {"ftp://127.0.0.1/token", false},
        {"https://user:pass@example.com/token", false},
        {"not a url", false},
    };
    for (const auto &[url, allowed] : rows)
        EXPECT_EQ(mail::endpointProblem(QUrl(QString::fromLatin1(url))).isEmpty(), allowed) << url;
    const auto microsoft = mail::providerPreset(u"microsoft"_s, u"contoso.onmicrosoft.com"_s);
    ASSERT_TRUE(microsoft);
    EXPECT_EQ(microsoft->tokenUrl.toString(),
              u"https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token"_s);
    EXPECT_TRUE(microsoft->scope.contains(u"offline_access"));
    EXPECT_EQ(mail::providerPreset(u"google"_s)->scope, u"https://mail.google.com/"_s);
    EXPECT_FALSE(mail::providerPreset(u"yahoo"_s));
}

TEST(OAuthTokenAnswer, ReadStrictly)
{
    const std::tuple<int, const char *, const char *> rows[] = {
        {200,
         R"({"access_token":"ya29.a0+/=","token_type":"Bearer","expires_in":3599,"refresh_token":"1//r","scope":"s"})",
         ""},
        {200, R"({"access_token":"t","token_type":"bearer"})", ""},
        {200, R"({"token_type":"Bearer"})", "no access_token"},
        {200, R"({"access_token":"","token_type":"Bearer"})", "no access_token"},
        {200, R"({"access_token":17,"token_type":"Bearer"})", "no access_token"},
        {200, R"({"access_token":"t"})", "no token_type Bearer"},
        {200, R"({"access_token":"t","token_type":"mac"})", "no token_type Bearer"},
        {200, R"({"access_token":"t","token_type":"Bearer","expires_in":"3600"})", "expires_in"},
        {200, R"({"access_token":"t","token_type":"Bearer","expires_in":-1})", "expires_in"},
        {200, R"({"access_token":"t","token_type":"Bearer","refresh_token":7})", "refresh_token"},
        {200, R"({"access_token":"t\r\nQUIT","token_type":"Bearer"})", "bearer token may not"},
        {200, R"({"access_token":"t","token_type":"Bearer","scope":["a"]})", "scope"},
        {200, R"(["access_token"])", "no JSON object"},
        {200, R"({"access_token":"t",)", "no JSON object"},
        {200, "", "no JSON object"},
        {400, R"({"error":"invalid_grant","error_description":"Bad\u0007 Request"})",
         "answered invalid_grant (Bad Request)"},
        {401, R"({"error":{"code":1}})", "answered ?"},
        {500, R"({"access_token":"t","token_type":"Bearer"})", "HTTP status 500"},
    };
    for (const auto &[status, body, failure] : rows) {
        const mail::TokenGrant grant = mail::parseTokenAnswer(status, QByteArray(body));
        if (*failure == 0) {
            EXPECT_TRUE(grant.ok()) << body << " -> " << grant.error.toStdString();
        } else {
            EXPECT_TRUE(grant.error.contains(QString::fromLatin1(failure)))
                << body << " -> " << grant.error.toStdString();
            EXPECT_FALSE(grant.error.contains(u"QUIT")) << body;
        }
    }
    const mail::TokenGrant full = mail::parseTokenAnswer(200, std::get<1>(rows[0]));
    EXPECT_EQ(full.accessToken, u"ya29.a0+/="_s);
    EXPECT_EQ(full.refreshToken, u"1//r"_s);
    EXPECT_EQ(full.expiresIn, 3599);
    EXPECT_EQ(mail::redacted(u"bad token abc123 given\n"_s, {u"abc123"_s}),
              u"bad token *** given"_s);
}

TEST(OAuthStore, OwnerOnlyAtomicNeverThroughALinkAndOnlyInAPrivateFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(u"tokens"_s);
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    const mail::TokenStore store(folder);
    mail::OAuthAccount account;
    account.name = u"ana@example.org"_s;
    account.provider = u"custom"_s;
    account.tokenUrl = u"https://example.org/token"_s;
    account.clientId = u"id"_s;
    account.refreshToken = u"refresh-1"_s;
    account.accessToken = u"access-1"_s;
    account.accessTokenExpires = QDateTime::currentDateTimeUtc().addSecs(600).addMSecs(
        -QDateTime::currentDateTimeUtc().time().msec());

    // A link planted at the file's name is replaced; what it pointed at is left alone.
    const QString victim = dir.filePath(u"victim"_s);
    QFile(victim).open(QIODevice::WriteOnly);
    const QString file = folder + u"/ana@example.org.json"_s;
    ASSERT_TRUE(QFile::link(victim, file));
    const mode_t umaskBefore = ::umask(0);
    const QString error = store.save(account);
    ::umask(umaskBefore);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_TRUE(S_ISREG(modeOf(file)));
    EXPECT_EQ(modeOf(file) & 07777, 0600u);
    EXPECT_EQ(QFileInfo(victim).size(), 0);
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList {u"ana@example.org.json"_s});
    const mail::StoredAccount back = store.load(account.name);
    ASSERT_TRUE(back.account) << back.error.toStdString();
    EXPECT_EQ(back.account->refreshToken, u"refresh-1"_s);
    EXPECT_EQ(back.account->accessTokenExpires, account.accessTokenExpires);

    // Reading refuses a link too.
    QFile::remove(file);
    ASSERT_TRUE(QFile::link(victim, file));
    EXPECT_TRUE(store.load(account.name).error.contains(u"symbolic link"));
    EXPECT_TRUE(store.forget(account.name).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(victim));

    // A folder others may write, or a folder that is a link, holds no secrets.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    EXPECT_TRUE(store.save(account).contains(u"may be written by others"));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    ASSERT_TRUE(QFile::link(folder, dir.filePath(u"linked"_s)));
    EXPECT_TRUE(
        mail::TokenStore(dir.filePath(u"linked"_s)).save(account).contains(u"not a folder"));

    for (const char *name : {"../x", ".hidden", "a/b", "", "a b", "x\n"}) {
        EXPECT_FALSE(mail::validAccountName(QString::fromLatin1(name))) << name;
        account.name = QString::fromLatin1(name);
        EXPECT_FALSE(store.save(account).isEmpty()) << name;
    }
    // Damaged files are reported, not used.
    const std::pair<const char *, const char *> damaged[] = {
        {"{", "not a JSON object"},
        {R"({"version":2})", "version"},
        {R"({"version":1,"provider":3})", "'provider'"},
    };
    for (const auto &[bytes, why] : damaged)
        EXPECT_TRUE(mail::TokenStore::parse(u"a"_s, bytes).error.contains(QString::fromLatin1(why)))
            << bytes;
}

namespace {

// The fake authorization server, started for one test and ended with it.
class FakeProvider
{
public:
    // With a certificate and key (PEM files) it speaks HTTPS, reached as "localhost".
    explicit FakeProvider(const QStringList &tls = {})
        : base_(tls.isEmpty() ? u"http://127.0.0.1:%1"_s : u"https://localhost:%1"_s)
    {
        process_.start(u"/usr/bin/python3"_s,
                       QStringList {QStringLiteral(FAKE_OAUTH_SCRIPT)} + tls);
        if (process_.waitForReadyRead(20000))
            port_ = process_.readLine().trimmed().toInt();
    }
    ~FakeProvider()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool running() const { return port_ > 0; }
    QString url(const char *path) const { return base_.arg(port_) + QLatin1String(path); }
    int count(const char *grant)
    {
        const auto answer = get(QUrl(url("/stats")));
        return QJsonDocument::fromJson(answer.second)
            .object()
            .value(QLatin1String(grant))
            .toInt(-1);
    }

    // One GET; the status and body, or the redirect's target when not following.
    static std::pair<int, QByteArray> get(const QUrl &url, bool follow = true)
    {
        QNetworkAccessManager network;
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             follow ? QNetworkRequest::NoLessSafeRedirectPolicy
                                    : QNetworkRequest::ManualRedirectPolicy);
        const std::unique_ptr<QNetworkReply> reply(network.get(request));
        // The test's own look at the fake trusts whatever certificate it was given.
        QObject::connect(reply.get(), &QNetworkReply::sslErrors, reply.get(),
                         [&reply] { reply->ignoreSslErrors(); });
        platform::waitUntil([&] { return reply->isFinished(); }, QDeadlineTimer(20000));
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!follow && status == 302)
            return {status, reply->rawHeader("Location")};
        return {status, reply->readAll()};
    }

private:
    QString base_;
    QProcess process_;
    int port_ = 0;
};

struct Outcome
{
    int status = -1;
    QString out, err;
};

QString program()
{
    return QCoreApplication::applicationDirPath() + u"/../../vessamo-token"_s;
}

Outcome finish(QProcess &tool)
{
    Outcome outcome;
    if (!tool.waitForFinished(60000))
        tool.kill();
    outcome.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    outcome.out += QString::fromUtf8(tool.readAllStandardOutput());
    outcome.err = QString::fromUtf8(tool.readAllStandardError());
    return outcome;
}

Outcome runTool(const QStringList &arguments)
{
    QProcess tool;
    tool.start(program(), arguments);
    tool.closeWriteChannel();
    return finish(tool);
}

// Reads the tool's standard output until a line starts with `prefix`.
QString waitForLine(QProcess &tool, QString &seen, const QString &prefix)
{
    for (int i = 0; i < 200; ++i) {
        seen += QString::fromUtf8(tool.readAllStandardOutput());
        for (const QString &line : seen.split(u'\n')) {
            if (line.startsWith(prefix) && seen.contains(line + u'\n'))
                return line;
        }
        if (!tool.waitForReadyRead(100) && tool.state() == QProcess::NotRunning)
            break;
    }
    return {};
}

class TokenProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(provider.running());
        ASSERT_EQ(::mkdir(QFile::encodeName(store).constData(), 0700), 0);
    }

    // A stored account as enrolment leaves it, with its access token expired.
    void seed(const QString &name, const QString &refreshToken)
    {
        mail::OAuthAccount account;
        account.name = name;
        account.provider = u"custom"_s;
        account.tokenUrl = provider.url("/token");
        account.scope = u"mail"_s;
        account.clientId = u"vessamo-test"_s;
        account.refreshToken = refreshToken;
        account.accessToken = u"at-old"_s;
        account.accessTokenExpires = QDateTime::currentDateTimeUtc().addSecs(-10);
        ASSERT_TRUE(mail::TokenStore(store).save(account).isEmpty());
    }
    QJsonObject stored(const QString &name)
    {
        QFile file(store + u'/' + name + u".json"_s);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    QStringList browserArguments(const QString &name)
    {
        return {u"enrol"_s,
                name,
                u"--provider"_s,
                u"custom"_s,
                u"--client-id"_s,
                u"confidential"_s,
                u"--client-secret-file"_s,
                secretFile(),
                u"--auth-url"_s,
                provider.url("/authorize"),
                u"--token-url"_s,
                provider.url("/token"),
                u"--scope"_s,
                u"mail"_s,
                u"--store"_s,
                store,
                u"--timeout"_s,
                u"30"_s};
    }
    QString secretFile()
    {
        const QString path = dir.filePath(u"secret"_s);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("s3cret\n");
        return path;
    }

    QTemporaryDir dir;
    QString store = dir.filePath(u"tokens"_s);
    FakeProvider provider;
};

} // namespace

// Device authorization: the code and address shown, pending and slow_down waited out at the
// interval the server asks for, the tokens stored owner-only.
TEST_F(TokenProgram, DeviceEnrolmentEndToEnd)
{
    const Outcome run = runTool({u"enrol"_s, u"ana"_s, u"--provider"_s, u"custom"_s, u"--device"_s,
                                 u"--client-id"_s, u"vessamo-test"_s, u"--device-url"_s,
                                 provider.url("/device"), u"--token-url"_s, provider.url("/token"),
                                 u"--scope"_s, u"mail"_s, u"--store"_s, store});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(
        run.out.contains(u"visit %1 and enter the code WDJB-MJHT"_s.arg(provider.url("/verify"))))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(provider.url("/verify?user_code=WDJB-MJHT")));
    EXPECT_EQ(provider.count("device_code"), 3);
    const QString file = store + u"/ana.json"_s;
    EXPECT_EQ(modeOf(file) & 07777, 0600u);
    EXPECT_TRUE(stored(u"ana"_s).value(u"refresh_token").toString().startsWith(u"rt-"));

    const Outcome show = runTool({u"show"_s, u"ana"_s, u"--store"_s, store});
    EXPECT_EQ(show.status, 0);
    EXPECT_TRUE(show.out.contains(u"provider: custom\nscope: mail\n"_s)) << show.out.toStdString();
    EXPECT_TRUE(show.out.contains(u"access token: expires "_s));
    EXPECT_FALSE(show.out.contains(u"rt-"_s) || show.out.contains(u"at-"_s))
        << show.out.toStdString();

    EXPECT_EQ(runTool({u"forget"_s, u"ana"_s, u"--store"_s, store}).status, 0);
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_EQ(runTool({u"forget"_s, u"ana"_s, u"--store"_s, store}).status, 1);
}

// The browser's way: PKCE S256 and the client secret reach the token endpoint (the fake
// checks both), the loopback port answers the browser, and a link planted at the store
// file's name is replaced, not followed.
TEST_F(TokenProgram, BrowserEnrolmentWithPkce)
{
    const QString victim = dir.filePath(u"victim"_s);
    QFile(victim).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(victim, store + u"/bo.json"_s));
    QProcess tool;
    tool.start(program(), browserArguments(u"bo"_s));
    QString seen;
    const QString url = waitForLine(tool, seen, provider.url("/authorize"));
    ASSERT_FALSE(url.isEmpty()) << seen.toStdString();
    const QString redirect
        = QUrlQuery(QUrl(url)).queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded);
    EXPECT_TRUE(redirect.startsWith(u"http://127.0.0.1:")) << redirect.toStdString();
    // A browser's other requests are turned away without ending the wait.
    EXPECT_EQ(FakeProvider::get(QUrl(redirect + u"favicon.ico"_s)).first, 404);
    const auto browser = FakeProvider::get(QUrl(url)); // follows the redirect to the tool
    EXPECT_EQ(browser.first, 200);
    EXPECT_TRUE(browser.second.contains("You may close this window"));
    const Outcome run = finish(tool);
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(S_ISREG(modeOf(store + u"/bo.json"_s)));
    EXPECT_EQ(QFileInfo(victim).size(), 0);
    EXPECT_EQ(stored(u"bo"_s).value(u"client_secret").toString(), u"s3cret"_s);
    // The secret goes along with the refresh too (the fake refuses the client without it).
    QJsonObject withSecret = stored(u"bo"_s);
    withSecret[u"access_token_expires"] = u"2000-01-01T00:00:00Z"_s;
    QFile file(store + u"/bo.json"_s);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(withSecret).toJson());
    file.close();
    const Outcome token = runTool({u"token"_s, u"bo"_s, u"--store"_s, store});
    EXPECT_EQ(token.status, 0) << token.err.toStdString();
}

// A redirect whose state is not the one sent is refused, even with a good code.
TEST_F(TokenProgram, ForgedRedirectIsRefused)
{
    QProcess tool;
    tool.start(program(), browserArguments(u"cy"_s));
    QString seen;
    const QString url = waitForLine(tool, seen, provider.url("/authorize"));
    ASSERT_FALSE(url.isEmpty()) << seen.toStdString();
    const auto redirect = FakeProvider::get(QUrl(url), false);
    ASSERT_EQ(redirect.first, 302);
    QUrl forged(QString::fromLatin1(redirect.second));
    QUrlQuery query(forged);
    query.removeQueryItem(u"state"_s);
    query.addQueryItem(u"state"_s, u"forged"_s);
    forged.setQuery(query);
    EXPECT_EQ(FakeProvider::get(forged).first, 400);
    const Outcome run = finish(tool);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(u"state does not match"_s)) << run.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(store + u"/cy.json"_s));
    EXPECT_EQ(provider.count("authorization_code"), 0);
}

// An expired access token is refreshed; the rotated refresh token is on disk (and the old
// one spent at the provider); a token with time left is reused without asking.
TEST_F(TokenProgram, RefreshRotationAndCache)
{
    seed(u"di"_s, u"seed-1"_s);
    const Outcome first = runTool({u"token"_s, u"di"_s, u"--store"_s, store});
    ASSERT_EQ(first.status, 0) << first.err.toStdString();
    const QString token = first.out.trimmed();
    EXPECT_TRUE(token.startsWith(u"at-")) << first.out.toStdString();
    EXPECT_EQ(provider.count("refresh_token"), 1);
    QJsonObject file = stored(u"di"_s);
    EXPECT_TRUE(file.value(u"refresh_token").toString().startsWith(u"rt-"));
    EXPECT_EQ(file.value(u"access_token").toString(), token);
    EXPECT_EQ(modeOf(store + u"/di.json"_s) & 07777, 0600u);
    EXPECT_EQ(QDir(store).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList {u"di.json"_s});

    const Outcome again = runTool({u"token"_s, u"di"_s, u"--store"_s, store});
    EXPECT_EQ(again.out.trimmed(), token);
    EXPECT_EQ(provider.count("refresh_token"), 1);

    // Expired again: the stored (rotated) refresh token is the one that works now.
    file[u"access_token_expires"]
        = QDateTime::currentDateTimeUtc().addSecs(30).toString(Qt::ISODate);
    QFile out(store + u"/di.json"_s);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(QJsonDocument(file).toJson());
    out.close();
    const Outcome third = runTool({u"token"_s, u"di"_s, u"--store"_s, store});
    EXPECT_EQ(third.status, 0) << third.err.toStdString();
    EXPECT_NE(third.out.trimmed(), token);
    EXPECT_EQ(provider.count("refresh_token"), 2);
}

// What the provider may answer that must end in one clear line: a revoked refresh token,
// broken or oversized answers; and an endpoint in clear text to another host.
TEST_F(TokenProgram, RefusedAnswersEndInOneClearLine)
{
    const std::pair<const char *, const char *> rows[] = {
        {"gone-1",
         "refused its refresh token (revoked or expired: the provider answered "
         "invalid_grant (Token has been expired or revoked.)); enrol the account again"},
        {"malformed-1", "no JSON object"},
        {"wrongtype-1", "no access_token"},
        {"huge-1", "larger than 64 KB"},
        {"longbody-1", "larger than 64 KB"},
    };
    for (const auto &[refresh, why] : rows) {
        seed(u"ed"_s, QString::fromLatin1(refresh));
        const Outcome run = runTool({u"token"_s, u"ed"_s, u"--store"_s, store});
        EXPECT_EQ(run.status, 1) << refresh;
        EXPECT_TRUE(run.err.contains(QString::fromLatin1(why))) << run.err.toStdString();
        EXPECT_EQ(run.err.count(u'\n'), 1) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QString::fromLatin1(refresh))) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_EQ(stored(u"ed"_s).value(u"refresh_token").toString(), QString::fromLatin1(refresh));
    }
    const Outcome clear = runTool(
        {u"enrol"_s, u"fa"_s, u"--provider"_s, u"custom"_s, u"--device"_s, u"--client-id"_s, u"x"_s,
         u"--device-url"_s, u"http://192.0.2.1/device"_s, u"--token-url"_s,
         u"http://192.0.2.1/token"_s, u"--scope"_s, u"mail"_s, u"--store"_s, store});
    EXPECT_EQ(clear.status, 1);
    EXPECT_TRUE(clear.err.contains(u"must use https"_s)) << clear.err.toStdString();
    const QStringList usage[] = {
        {},
        {u"token"_s},
        {u"token"_s, u"../etc/passwd"_s},
        {u"enrol"_s, u"a"_s, u"--provider"_s, u"yahoo"_s, u"--client-id"_s, u"x"_s},
        {u"enrol"_s, u"a"_s, u"--provider"_s, u"google"_s},
        {u"enrol"_s, u"a"_s, u"--provider"_s, u"google"_s, u"--client-id"_s, u"x"_s, u"--device"_s,
         u"--browser"_s},
        {u"enrol"_s, u"a"_s, u"--provider"_s, u"custom"_s, u"--client-id"_s, u"x"_s, u"--scope"_s,
         u"s"_s},
        {u"token"_s, u"a"_s, u"--client-secret"_s, u"s3cret"_s},
        {u"show"_s, u"a"_s, u"--provider"_s, u"google"_s},
    };
    for (const QStringList &arguments : usage)
        EXPECT_EQ(runTool(arguments).status, 2) << arguments.join(u' ').toStdString();
}

// Without --store the program uses the router's folder: beside the configuration in use
// here (a build tree), so what it enrols is what the router beside it reads.
TEST_F(TokenProgram, DefaultStoreIsTheRoutersFolder)
{
    const QString site = dir.filePath(u"site"_s);
    ASSERT_TRUE(QDir().mkpath(site));
    store = site + u"/tokens"_s;
    ASSERT_EQ(::mkdir(QFile::encodeName(store).constData(), 0700), 0);
    seed(u"ed"_s, u"seed-d"_s);
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"VESSAMO_CONFIG"_s, site + u"/router.vsm"_s);
    tool.setProcessEnvironment(env);
    tool.start(program(), {u"token"_s, u"ed"_s});
    const Outcome run = finish(tool);
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(u"at-"_s)) << run.out.toStdString();
}

namespace {

// A stored account whose access token has expired, for the token source in this process.
void seedAccount(const QString &store, const QString &tokenUrl, const QString &refreshToken)
{
    mail::OAuthAccount account;
    account.name = u"in"_s;
    account.provider = u"custom"_s;
    account.tokenUrl = tokenUrl;
    account.clientId = u"vessamo-test"_s;
    account.refreshToken = refreshToken;
    account.accessTokenExpires = QDateTime::currentDateTimeUtc().addSecs(-10);
    ASSERT_TRUE(mail::TokenStore(store).save(account).isEmpty());
}

} // namespace

// In the router's process: the token is kept in memory (the store's copy may go), and a
// stop request ends a refresh before it is sent.
TEST(OAuthTokenSource, KeptInMemoryAndStopped)
{
    QTemporaryDir dir;
    FakeProvider provider;
    ASSERT_TRUE(provider.running());
    seedAccount(dir.path(), provider.url("/token"), u"seed-m"_s);
    mail::OAuthTokenSource source(dir.path());
    const auto first = source.accessToken(u"in"_s);
    ASSERT_TRUE(first.ok()) << first.error.toStdString();
    EXPECT_GT(QDateTime::currentDateTimeUtc().secsTo(first.expires), 3500);
    ASSERT_TRUE(QFile::remove(dir.filePath(u"in.json"_s)));
    EXPECT_EQ(source.accessToken(u"in"_s).accessToken, first.accessToken);
    EXPECT_EQ(provider.count("refresh_token"), 1);

    platform::StopSource stop;
    stop.request();
    seedAccount(dir.path(), provider.url("/token"), u"seed-n"_s);
    mail::OAuthTokenSource stopped(dir.path(), &stop);
    const auto none = stopped.accessToken(u"in"_s);
    EXPECT_TRUE(none.error.endsWith(u": stopped"_s)) << none.error.toStdString();
}

// Two processes refreshing one account: the second waits for the first's save and takes
// the token it stored instead of sending the refresh token again (rotated, it would be
// refused); a holder that never lets go ends in one clear line, with nothing sent.
TEST(OAuthTokenSource, RefreshWaitsForTheStoresLock)
{
    QTemporaryDir dir;
    FakeProvider provider;
    ASSERT_TRUE(provider.running());
    seedAccount(dir.path(), provider.url("/token"), u"seed-l"_s);
    const mail::TokenStore store(dir.path());
    auto other = std::make_optional(store.lock(QDeadlineTimer(0)));
    ASSERT_EQ(other->state, mail::TokenStoreLock::State::Held);
    QTimer::singleShot(300, [&] {
        mail::OAuthAccount account = *store.load(u"in"_s).account;
        account.accessToken = u"at-other"_s;
        account.accessTokenExpires = QDateTime::currentDateTimeUtc().addSecs(3600);
        EXPECT_TRUE(store.save(account).isEmpty());
        other.reset();
    });
    EXPECT_EQ(mail::OAuthTokenSource(dir.path()).accessToken(u"in"_s).accessToken, u"at-other"_s);
    EXPECT_EQ(provider.count("refresh_token"), 0);

    seedAccount(dir.path(), provider.url("/token"), u"seed-k"_s);
    const mail::TokenStoreLock held = store.lock(QDeadlineTimer(0));
    ASSERT_EQ(held.state, mail::TokenStoreLock::State::Held);
    mail::OAuthTokenSource waiting(dir.path());
    waiting.client().setRequestTimeoutMs(200);
    const auto busy = waiting.accessToken(u"in"_s);
    EXPECT_TRUE(busy.error.contains(u"locked"_s)) << busy.error.toStdString();
    EXPECT_EQ(provider.count("refresh_token"), 0);
}

// HTTPS: the provider's certificate must verify against the system's CAs or the extra CA
// file and name the host; nothing is sent to one that does not.
TEST(OAuthTokenSource, HttpsOnlyWithAVerifiedCertificate)
{
    const test::TestCerts &certs = test::TestCerts::get();
    QTemporaryDir dir;
    const auto files = [&](const char *name, const test::TestCerts::Pair &pair) {
        const QString base = dir.filePath(QString::fromLatin1(name));
        QFile cert(base + u".pem"_s), key(base + u".key"_s);
        EXPECT_TRUE(cert.open(QIODevice::WriteOnly) && key.open(QIODevice::WriteOnly));
        cert.write(pair.certificate.toPem());
        key.write(pair.key.toPem());
        return QStringList {cert.fileName(), key.fileName()};
    };
    const std::tuple<const char *, test::TestCerts::Pair, const char *> rows[] = {
        {"good", certs.good(), ""},
        {"unknown", certs.unknownCa(), "SSL"},
        {"wronghost", certs.wrongHost(), "SSL"},
        {"expired", certs.expired(), "SSL"},
    };
    platform::setExtraCaFile(certs.caFile());
    for (const auto &[name, pair, failure] : rows) {
        FakeProvider provider(files(name, pair));
        ASSERT_TRUE(provider.running()) << name;
        const QString store = dir.filePath(QString::fromLatin1(name) + u"-store"_s);
        ASSERT_EQ(::mkdir(QFile::encodeName(store).constData(), 0700), 0);
        seedAccount(store, provider.url("/token"), u"seed-t"_s);
        const auto token = mail::OAuthTokenSource(store).accessToken(u"in"_s);
        if (*failure == 0) {
            EXPECT_TRUE(token.ok()) << name << ": " << token.error.toStdString();
            EXPECT_EQ(provider.count("refresh_token"), 1);
        } else {
            EXPECT_TRUE(token.error.contains(QString::fromLatin1(failure)))
                << name << ": " << token.error.toStdString();
            EXPECT_EQ(provider.count("refresh_token"), 0) << name;
        }
    }
    platform::setExtraCaFile(QString());
}
