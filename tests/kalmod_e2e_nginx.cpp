// kalmod behind Debian's real nginx, configured from examples/nginx/kalmod.conf with this test's
// paths and ports: a certificate and a password file made by the real openssl, kalmod on the
// simulator, and curl and Debian's Chromium as the phone on the LAN. Skipped only where nginx is
// not installed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

const char* const kName = "kalmod.lan";
// USER:PASSWORD, as curl -u takes them.
const char* const kCredentials = "phone:counts in the dark";

// Replaces every `from` in `text`; how many there were.
int replaceAll(std::string& text, const std::string& from, const std::string& to) {
    int n = 0;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        ++n;
    }
    return n;
}

using TestSupport::accepting;
using TestSupport::freePort;

struct Reply {
    int status = 0;
    std::string body;
    std::string headers;
};

class KalmodNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(KALMOD_NGINX, X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed (" << KALMOD_NGINX
                         << "): apt-get install nginx to run kalmod behind it";
        }
        ASSERT_TRUE(makeCertificateAndPassword());
        ASSERT_FALSE(sim.path().empty());
        startKalmod();
        ASSERT_NE(kalmodPort, 0) << (kalmod ? kalmod->outputSoFar() : "");
        // A port taken by another test between freePort() and nginx's bind: try another.
        for (int attempt = 0; attempt < 3 && !startNginx(); ++attempt) {
        }
        ASSERT_NE(nginxPort, 0) << TestSupport::readFile(dir.file("error.log"));
    }
    void TearDown() override {
        if (nginx) {
            nginx->signal(SIGQUIT);
            nginx->finish();
        }
        if (kalmod) {
            kalmod->signal(SIGTERM);
            kalmod->finish();
        }
    }

    // curl ARGS https://kalmod.lan:PORT/PATH, trusting only the test's certificate.
    std::vector<std::string> curlCommand(const std::string& path,
                                         const std::vector<std::string>& args,
                                         const std::string& maxTime = "10") const {
        const std::string port = std::to_string(nginxPort);
        std::vector<std::string> argv{
            "/usr/bin/curl", "-sS",
            "--max-time",    maxTime,
            "--cacert",      dir.file("cert.pem"),
            "--resolve",     std::string(kName) + ":" + port + ":127.0.0.1"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("https://" + std::string(kName) + ":" + port + path);
        return argv;
    }
    Reply curl(const std::string& path, std::vector<std::string> args) {
        args.insert(args.end(), {"-o", dir.file("reply-body"), "-D", dir.file("reply-headers"),
                                 "-w", "%{http_code}"});
        Program p(curlCommand(path, args), 20s);
        const Outcome o = p.finish();
        EXPECT_EQ(o.status, 0) << o.err;
        Reply r;
        r.status = std::atoi(o.out.c_str());
        r.body = TestSupport::readFile(dir.file("reply-body"));
        r.headers = TestSupport::readFile(dir.file("reply-headers"));
        return r;
    }
    E2e::TempDir dir;
    ServedSim sim;
    std::unique_ptr<Program> kalmod;
    std::unique_ptr<Program> nginx;
    int kalmodPort = 0;
    int nginxPort = 0;

private:
    bool run(const std::vector<std::string>& argv) {
        Program p(argv, 30s);
        const Outcome o = p.finish();
        EXPECT_EQ(o.status, 0) << argv[0] << " " << argv[1] << ": " << o.err;
        return o.status == 0;
    }
    // As the README's recipe makes them: a certificate naming kalmod.lan, a SHA-512 crypt hash.
    bool makeCertificateAndPassword() {
        if (!run({KALMOD_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                  std::string("/CN=") + kName, "-addext",
                  std::string("subjectAltName=DNS:") + kName, "-keyout", dir.file("key.pem"),
                  "-out", dir.file("cert.pem")})) {
            return false;
        }
        const std::string credentials = kCredentials;
        const std::size_t colon = credentials.find(':');
        Program hash({KALMOD_OPENSSL, "passwd", "-6", "-stdin"}, 30s, {},
                     credentials.substr(colon + 1));
        const Outcome o = hash.finish();
        EXPECT_EQ(o.status, 0) << o.err;
        std::ofstream(dir.file("htpasswd")) << credentials.substr(0, colon + 1) << o.out;
        return o.status == 0 && o.out.rfind("$6$", 0) == 0;
    }
    void startKalmod() {
        const std::string data = dir.file("data");
        kalmod = std::make_unique<Program>(kalmodCommand(sim.path(), data), 60s);
        if (!kalmod->waitForOutput("/\n", 10000ms)) {
            return;
        }
        kalmodPort = servedPort(kalmod->outputSoFar());
    }
    // The example with this test's paths and ports, inside a main config that keeps every file
    // nginx writes in the temporary directory.
    bool writeConfig(int port) {
        std::string site = TestSupport::readFile(KALMOD_SOURCE_DIR "/examples/nginx/kalmod.conf");
        const std::string listen = "listen 127.0.0.1:" + std::to_string(port) + " ssl;";
        EXPECT_EQ(replaceAll(site, "listen 443 ssl;", listen), 1) << site;
        EXPECT_EQ(replaceAll(site, "listen [::]:443 ssl;", ""), 1) << site;
        EXPECT_EQ(replaceAll(site, "/etc/nginx/kalmod/", dir.path() + "/"), 3) << site;
        EXPECT_EQ(replaceAll(site, "http://127.0.0.1:7421;",
                             "http://127.0.0.1:" + std::to_string(kalmodPort) + ";"),
                  1)
            << site;
        std::ofstream(dir.file("kalmod.conf")) << site;
        std::string user;
        // Only a master running as root changes user, and its workers must read the password file.
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwuid(::geteuid());
            user = std::string("user ") + (pw != nullptr ? pw->pw_name : "root") + ";\n";
        }
        const std::string d = dir.path() + "/";
        std::ofstream(dir.file("nginx.conf"))
            << user << "pid " << d << "nginx.pid;\nerror_log " << d
            << "error.log;\nworker_processes 1;\nevents {\n    worker_connections 64;\n}\n"
            << "http {\n    access_log " << d << "access.log;\n"
            << "    client_body_temp_path " << d << "body;\n    proxy_temp_path " << d
            << "proxy;\n    fastcgi_temp_path " << d << "fastcgi;\n    uwsgi_temp_path " << d
            << "uwsgi;\n    scgi_temp_path " << d << "scgi;\n    include " << d
            << "kalmod.conf;\n}\n";
        return !::testing::Test::HasFailure();
    }
    bool startNginx() {
        const int port = freePort();
        if (port <= 0 || !writeConfig(port)) {
            return false;
        }
        nginx = std::make_unique<Program>(
            std::vector<std::string>{KALMOD_NGINX, "-p", dir.path(), "-e", dir.file("error.log"),
                                     "-c", dir.file("nginx.conf"), "-g", "daemon off;"},
            60s);
        for (int i = 0; i < 50; ++i) {
            if (accepting(port)) {
                nginxPort = port;
                return true;
            }
            if (TestSupport::readFile(dir.file("error.log")).find("[emerg]") != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        nginx->signal(SIGTERM);
        nginx->finish();
        nginx.reset();
        return false;
    }
};

struct RequestCase : TestSupport::Named {
    const char* method;
    const char* path;
    const char* credentials;  // "" for none
    int status;
    const char* part;  // in the body, or in the headers for a 401
};

class KalmodNginxRequests : public KalmodNginx,
                            public ::testing::WithParamInterface<RequestCase> {};

TEST_P(KalmodNginxRequests, AnswerOverTlsWithThePasswordAndReadingOnly) {
    const RequestCase& c = GetParam();
    std::vector<std::string> args{"-X", c.method};
    if (*c.credentials != '\0') {
        args.insert(args.end(), {"-u", c.credentials});
    }
    if (std::string(c.method) == "POST") {
        args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "{}"});
    }
    const Reply r = curl(c.path, args);
    EXPECT_EQ(r.status, c.status) << r.headers << r.body;
    const std::string& where = c.status == 401 ? r.headers : r.body;
    EXPECT_NE(where.find(c.part), std::string::npos) << r.headers << r.body;
}

INSTANTIATE_TEST_SUITE_P(
    Lan, KalmodNginxRequests,
    ::testing::Values(
        RequestCase{
            {"NoPasswordIs401"}, "GET", "/api/v1/status", "", 401, "Basic realm=\"kalmod\""},
        RequestCase{{"WrongPasswordIs401"},
                    "GET",
                    "/api/v1/status",
                    "phone:counts in the light",
                    401,
                    "Basic realm=\"kalmod\""},
        // kalmod on loopback refuses a Host it does not know: a 200 says nginx passed one it does.
        RequestCase{
            {"StatusWithThePassword"}, "GET", "/api/v1/status", kCredentials, 200, "\"serial\""},
        RequestCase{
            {"PageWithThePassword"}, "GET", "/", kCredentials, 200, "<title>kalmod</title>"},
        RequestCase{
            {"MetricsWithThePassword"}, "GET", "/metrics", kCredentials, 200, "kalmotesk_up"},
        // nginx's own page, not kalmod's JSON: control never reached kalmod.
        RequestCase{{"ControlIsRefusedByNginx"},
                    "POST",
                    "/api/v1/off",
                    kCredentials,
                    403,
                    "<center>nginx"}),
    TestSupport::RowName());

TEST_F(KalmodNginx, StreamDeliversARecordThroughNginxWithinSeconds) {
    Program stream(curlCommand("/api/v1/stream", {"-N", "-u", kCredentials}, "8"), 15s);
    // Records come every second; a buffering proxy would hold them back far longer.
    const bool record = stream.waitForOutput("event: record\n", 5000ms);
    stream.signal(SIGTERM);
    const Outcome o = stream.finish();
    EXPECT_TRUE(record) << o.out << o.err << TestSupport::readFile(dir.file("error.log"));
    EXPECT_NE(o.out.find("\ndata: {"), std::string::npos) << o.out;
}

// The page as the phone's browser gets it: through TLS (the test's certificate alone trusted) and
// the password, the instrument shown and live records off the stream.
TEST_F(KalmodNginx, TheDashboardWorksInChromiumThroughNginx) {
    const std::string credentials = kCredentials;
    const std::size_t colon = credentials.find(':');
    Program browser({KALMOD_NODE, KALMOD_SOURCE_DIR "/tests/web/through_proxy.mjs",
                     "https://" + std::string(kName) + ":" + std::to_string(nginxPort) + "/",
                     dir.file("cert.pem"), credentials.substr(0, colon),
                     credentials.substr(colon + 1), "4b54201905a73c"},
                    90s);
    const Outcome o = browser.finish();
    EXPECT_EQ(o.status, 0) << o.out << o.err << TestSupport::readFile(dir.file("error.log"));
    EXPECT_NE(o.out.find("the dashboard works through the proxy"), std::string::npos) << o.out;
}

}  // namespace
