// kalmod: the instrument as a service that many programs share. One thread owns the line, every
// record goes to the store, and an HTTP server answers from the store and the live feed.
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data_directory.h"
#include "device.h"
#include "http.h"
#include "log.h"
#include "mqtt.h"
#include "mqtt_options.h"
#include "notify.h"
#include "records.h"
#include "requests.h"
#include "runtime_file.h"
#include "service.h"

namespace {

// Not one the common exporters use (they keep to 9100-9999).
constexpr int kDefault_Port = 7421;
constexpr int kDefault_Retention_Days = 365;
// takeData's status is compared with kExit_Done, and any other value becomes the process's exit
// status as it is, so zero has to stay the value for success.
constexpr int kExit_Done = 0;
constexpr int kExit_Failed = 1;
constexpr int kExit_Usage = 2;

// The defaults and ranges in this text are written by hand: a change to Options or to the bounds
// in parse has to be made here too. The 50 ms of --period, for one, comes from
// Kalmo::kShortest_Period in the check.
const char* const kUsage =
    "usage: kalmod [-d DEVICE] [--listen ADDRESS:PORT] [--data DIR] [--allow-control]\n"
    "              [--allow-host NAME]... [--retention DAYS] [--period MS]\n"
    "              [--log-level LEVEL]\n"
    "              [--mqtt URL [--mqtt-topic PREFIX] [--mqtt-password-file FILE]\n"
    "               [--mqtt-ca FILE] [--discovery[=PREFIX]]]\n"
    "  -d, --device DEVICE     the instrument's serial device (else $KALMOTESK_DEVICE, else the\n"
    "                          only USB serial port)\n"
    "      --listen ADDR:PORT  where to serve HTTP (default 127.0.0.1:7421; port 0: any free one)\n"
    "      --data DIR          the store and the control token, one kalmod's (default\n"
    "                          $STATE_DIRECTORY, else $XDG_STATE_HOME/kalmod/NAME, else\n"
    "                          ~/.local/state/kalmod/NAME, NAME the device as dev-ttyUSB0)\n"
    "      --allow-control     accept clock, config, key and off requests (with the token)\n"
    "      --allow-host NAME   answer requests whose Host is NAME (with or without the port)\n"
    "                          too, as a proxy or the LAN sends them; repeatable\n"
    "      --retention DAYS    keep records and events this long (default 365)\n"
    "      --period MS         how often the instrument sends a record (50 to 60000;\n"
    "                          default 1000)\n"
    "      --log-level LEVEL   error, warning, info or debug: the least a line on standard\n"
    "                          error must be to be written (default info)\n"
    "      --mqtt URL          publish to an MQTT broker: mqtt://[USER@]HOST[:PORT] (1883) or\n"
    "                          mqtts://[USER@]HOST[:PORT] (8883, TLS)\n"
    "      --mqtt-topic PREFIX the topics' prefix (default kalmotesk/SERIAL)\n"
    "      --mqtt-password-file FILE  the broker password: FILE's first line (not o+r)\n"
    "      --mqtt-ca FILE      the CA that signed the broker's certificate (default: the\n"
    "                          system's)\n"
    "      --discovery[=PREFIX]  publish the hub's discovery configs (default homeassistant)\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the program's version and exit\n";

// What parse returns. The initial values are the defaults that hold when an option is not given;
// an empty device or data is passed on to chooseDevice or chooseData, which pick one.
struct Options {
    std::string device;
    std::string host = "127.0.0.1";
    int port = kDefault_Port;
    std::string data;
    bool allowControl = false;
    std::vector<std::string> allowedHosts;
    int retentionDays = kDefault_Retention_Days;
    long periodMs = 1000;
    Kalmod::Log::Level logLevel = Kalmod::Log::Level::Info;

    // Filled option by option in mqttOption, then checked as a whole in mqttOptionsChecked.
    Kalmod::MqttOptions mqtt;
};

// Thrown by parse and its helpers for a command line kalmod cannot use; main logs the message with
// a hint at --help and exits with kExit_Usage.
struct Usage {
    std::string message;
};

// Reads a whole decimal number, both bounds included, or throws Usage with the option's name. The
// whole text has to be used up: "80x" leaves end at the x and is refused. The empty text needs its
// own test, since there end is at the terminating zero as well.
long number(const char* option, const char* text, long low, long high) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < low || value > high) {
        throw Usage{std::string(option) + " needs a whole number from " + std::to_string(low) +
                    " to " + std::to_string(high) + ", not '" + text + "'"};
    }
    return value;
}

// The address a client on this host reaches the server at: a wildcard is reached on loopback.
std::string reachableUrl(const std::string& host, int port) {
    std::string name = host;
    if (host.empty() || host == "0.0.0.0" || host == "::") {
        name = "127.0.0.1";
    } else {
        name = Kalmod::urlHost(host);
    }
    return "http://" + name + ":" + std::to_string(port) + "/";
}

// Every connection the server takes is a descriptor: the usual soft limit of 1024 would refuse
// connections long before the server's own limit does.
void raiseDescriptorLimit() {
    rlimit limit{};
    // Failing to read or to raise the limit does not end the start: kalmod goes on with the
    // descriptors it has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    // The 256 on top of the connections leave room for descriptors that are not connections, such
    // as the store's, the device's and the publisher's.
    const rlim_t wanted = Kalmod::kConnection_Limit + 256;
    if (limit.rlim_cur < wanted) {
        // A process may raise its soft limit up to the hard one, so a smaller hard limit wins:
        // with a hard limit below wanted, the soft limit ends at the hard one.
        limit.rlim_cur = std::min(limit.rlim_max, wanted);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The long options without a letter.
enum {
    // Starts above every character value, so that getopt_long's result for a long option cannot be
    // taken for 'd', 'h', ':' or '?'.
    eListen = 256,
    eData,
    eAllow_Control,
    eAllow_Host,
    eRetention,
    ePeriod,
    eLog_Level,
    eVersion,
    eMqtt,
    eMqtt_Topic,
    eMqtt_Password_File,
    eMqtt_Ca,
    eDiscovery
};

// --- MQTT's options, read and checked apart from the rest.

void mqttOption(int c, const char* value, Kalmod::MqttOptions& m) {
    // value is null for a bare --discovery, the one option here whose argument is optional; a
    // std::string must not be made from a null pointer.
    const std::string text = value == nullptr ? "" : value;
    std::string why;
    switch (c) {
        case eMqtt:
            if (!Kalmod::parseMqttUrl(text, m, why)) {
                throw Usage{why};
            }
            return;
        case eMqtt_Topic:
            // The prefix is checked while the options are read, so a bad one ends the start with a
            // usage message before any broker is contacted.
            if (const std::string problem = Kalmod::topicPrefixProblem(text); !problem.empty()) {
                throw Usage{"--mqtt-topic '" + text + "' cannot lead kalmod's topics: " + problem};
            }
            m.prefix = text;
            break;
        case eMqtt_Password_File:
            m.passwordFile = text;
            break;
        case eMqtt_Ca:
            m.caFile = text;
            break;
        // This is --discovery: parse sends five codes here and the other four have their own case.
        // A new MQTT option without a case would turn discovery on.
        default:
            m.discovery = true;
            // A bare --discovery leaves the default prefix in place. The value needs the equals
            // sign: in "--discovery hub" getopt leaves "hub" as a separate argument, which parse
            // then refuses.
            if (value != nullptr) {
                if (const std::string problem = Kalmod::topicPrefixProblem(text);
                    !problem.empty()) {
                    throw Usage{"--discovery='" + text + "' is no discovery prefix: " + problem};
                }
                m.discoveryPrefix = text;
            }
            break;
    }
}

// Runs once every option has been read, so the order on the command line does not matter:
// --mqtt-ca may stand before the --mqtt it belongs to.
void mqttOptionsChecked(Kalmod::MqttOptions& m) {
    const bool extras =
        !m.prefix.empty() || !m.passwordFile.empty() || !m.caFile.empty() || m.discovery;
    if (extras && !m.enabled) {
        throw Usage{"--mqtt-topic, --mqtt-password-file, --mqtt-ca and --discovery go with --mqtt"};
    }
    if (!m.caFile.empty() && !m.tls) {
        throw Usage{"--mqtt-ca is for a broker over TLS: --mqtt mqtts://HOST"};
    }
    std::string why;
    // The password file is read last, after the combination of options has been found usable; a
    // file that cannot be used is reported as a usage error.
    if (!m.passwordFile.empty() && !Kalmod::readMqttPassword(m, why)) {
        throw Usage{why};
    }
}

// The dashboard's address for the hub's device page, when other hosts can reach it.
std::string dashboardForHub(const std::string& host, int port) {
    // A loopback address would lead a hub on another machine to itself. The empty string makes
    // discoveryConfigs leave the link out.
    if (Kalmod::isLoopback(host)) {
        return "";
    }
    std::string name = host;
    if (host.empty() || host == "0.0.0.0" || host == "::") {
        // The buffer starts as zeros and gethostname is told of one byte less, so even a name cut
        // short ends in a zero.
        char text[256] = {};
        if (::gethostname(text, sizeof text - 1) != 0) {
            return "";
        }
        name = text;
    } else {
        name = Kalmod::urlHost(host);
    }
    return "http://" + name + ":" + std::to_string(port) + "/";
}

// Throws Usage at the first option it cannot take. help and version are just noted and reading
// goes on, so "--help --bogus" is still an error. main looks at help first when both are set.
Options parse(int argc, char** argv, bool& help, bool& version) {
    static const option longOptions[] = {
        {"device", required_argument, nullptr, 'd'},
        {"listen", required_argument, nullptr, eListen},
        {"data", required_argument, nullptr, eData},
        {"allow-control", no_argument, nullptr, eAllow_Control},
        {"allow-host", required_argument, nullptr, eAllow_Host},
        {"retention", required_argument, nullptr, eRetention},
        {"period", required_argument, nullptr, ePeriod},
        {"help", no_argument, nullptr, 'h'},
        {"log-level", required_argument, nullptr, eLog_Level},
        {"version", no_argument, nullptr, eVersion},
        {"mqtt", required_argument, nullptr, eMqtt},
        {"mqtt-topic", required_argument, nullptr, eMqtt_Topic},
        {"mqtt-password-file", required_argument, nullptr, eMqtt_Password_File},
        {"mqtt-ca", required_argument, nullptr, eMqtt_Ca},
        {"discovery", optional_argument, nullptr, eDiscovery},
        {nullptr, 0, nullptr, 0}};
    Options o;
    // getopt's own messages are turned off; the Usage texts below replace them.
    opterr = 0;
    for (;;) {
        // The leading colon makes getopt_long return ':' for a missing value instead of '?', so
        // that it can be told from an unknown option.
        const int c = ::getopt_long(argc, argv, ":d:h", longOptions, nullptr);
        if (c == -1) {
            break;
        }
        switch (c) {
            case 'd':
                o.device = optarg;
                break;
            case eListen: {
                const std::string listen = optarg;
                // The last colon splits address and port, because an IPv6 address has colons of
                // its own: "[::1]:7421" gives "[::1]" and "7421". A colon at the start, as in
                // ":7421", means no address and is refused.
                const std::size_t colon = listen.rfind(':');
                if (colon == std::string::npos || colon == 0) {
                    throw Usage{"--listen needs ADDRESS:PORT, for example 127.0.0.1:7421, not '" +
                                listen + "'"};
                }
                o.host = listen.substr(0, colon);
                // An IPv6 address as URLs write it: [::1]:7421.
                if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
                    // The host is kept without brackets, so that "[::]" becomes the "::" that
                    // reachableUrl and dashboardForHub compare with.
                    o.host = o.host.substr(1, o.host.size() - 2);
                }
                // The range check makes the cast to int lossless. Port 0 is let through: main asks
                // the server afterwards which port it got.
                o.port = static_cast<int>(
                    number("--listen's port", listen.c_str() + colon + 1, 0, 65535));
                break;
            }
            case eData:
                o.data = optarg;
                break;
            case eAllow_Control:
                o.allowControl = true;
                break;
            case eAllow_Host: {
                const std::string name = optarg;
                // A Host header is one name, with no room for spaces, slashes or commas.
                if (name.empty() || name.find_first_of(" \t/,") != std::string::npos) {
                    throw Usage{
                        "--allow-host needs a host name as a client sends it, for example "
                        "kalmod.lan, not '" +
                        name + "'"};
                }
                o.allowedHosts.push_back(name);
                break;
            }
            case eRetention:
                o.retentionDays = static_cast<int>(number("--retention", optarg, 1, 36500));
                break;
            case ePeriod:
                // Shorter, the records run into one another and none is told apart.
                o.periodMs = number("--period", optarg, Kalmo::kShortest_Period.count(), 60000);
                break;
            case eLog_Level: {
                const std::optional<Kalmod::Log::Level> level = Kalmod::Log::levelNamed(optarg);
                if (!level) {
                    throw Usage{
                        std::string("--log-level needs error, warning, info or debug, not '") +
                        optarg + "'"};
                }
                o.logLevel = *level;
                break;
            }
            case 'h':
                help = true;
                break;
            case eVersion:
                version = true;
                break;
            case eMqtt:
            case eMqtt_Topic:
            case eMqtt_Password_File:
            case eMqtt_Ca:
            case eDiscovery:
                mqttOption(c, optarg, o.mqtt);
                break;
            case ':':
                // getopt has already stepped past the option, so the one without a value is just
                // before optind.
                throw Usage{std::string("option '") + argv[optind - 1] + "' needs a value"};
            default:
                throw Usage{std::string("unknown option '") + argv[optind - 1] + "'"};
        }
    }
    // GNU getopt moves plain arguments behind the options, so the first of them is found here.
    // kalmod takes none: a device path without -d is refused.
    if (optind < argc) {
        throw Usage{std::string("unexpected argument '") + argv[optind] + "'"};
    }
    mqttOptionsChecked(o.mqtt);
    return o;
}

const char* signalName(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
}

}  // namespace

namespace Log = Kalmod::Log;

// Starts things in the order they depend on each other: options, data directory, store, token,
// service, publisher, HTTP server, then the instrument's loop in its own thread. The main thread
// then waits for SIGINT or SIGTERM and feeds the watchdog. A start that fails returns early, and
// the destructors take down what was already built.
int main(int argc, char** argv) {
    Log::useJournalIfThere();
    bool help = false;
    bool version = false;
    Options o;
    std::string device;
    try {
        o = parse(argc, argv, help, version);
        if (help) {
            std::cout << kUsage;
            return kExit_Done;
        }
        if (version) {
            std::cout << "kalmod " << KALMOD_VERSION << "\n";
            return kExit_Done;
        }
        // Set before chooseDevice's note is logged, so that the note obeys --log-level.
        Log::setLevel(o.logLevel);
        std::string note;
        device = Kalmo::chooseDevice(o.device, "", &note);
        if (!note.empty()) {
            Log::info(note);
        }
    } catch (const Usage& u) {
        Log::error(u.message + "\nTry 'kalmod --help'.");
        return kExit_Usage;
    } catch (const Kalmo::UsageError& u) {
        Log::error(u.message + "\nTry 'kalmod --help'.");
        return kExit_Usage;
    }

    // The device has to be known first: the default directory is named after it.
    const Kalmod::DataChoice data = Kalmod::chooseData(o.data, device);
    const std::string& dir = data.path;
    std::string error;
    std::string notes;
    if (const int status = Kalmod::takeData(data, device, error, notes); status != kExit_Done) {
        Log::error(error);
        return status;
    }
    // Logs each line of notes on its own. For "a\nb" the first round logs "a" and goes on from 2;
    // find then has no match, min takes the size 3, "b" is logged and from becomes 4, which ends
    // the loop.
    for (std::size_t from = 0; from < notes.size();) {
        const std::size_t cut = std::min(notes.find('\n', from), notes.size());
        Log::info(notes.substr(from, cut - from));
        from = cut + 1;
    }
    std::unique_ptr<Kalmod::Store> writer = Kalmod::Store::open(dir, error);
    // A reader now, so that a store the routes cannot read fails here, not at the first request.
    if (!writer || !Kalmod::Store::openReader(dir, error)) {
        Log::error(error);
        return kExit_Failed;
    }
    const std::string token = Kalmod::controlToken(dir, error);
    // Without a token the start fails even if --allow-control was not given.
    if (token.empty()) {
        Log::error(error);
        return kExit_Failed;
    }

    raiseDescriptorLimit();
    // Blocked in every thread (they inherit the mask), taken by sigwait below.
    sigset_t stops;
    // This has to stay ahead of whatever starts a thread: a thread made earlier would have the
    // signals unblocked, and a SIGTERM delivered to it would end the process without the orderly
    // stop below.
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Before the service, so that it is said after the service's last write to the store.
    struct StoppedLine {
        // Set at the very end of main, so the early returns of a failed start do not log
        // "stopped".
        bool due = false;
        ~StoppedLine() {
            if (due) {
                Log::info("stopped");
            }
        }
    } stoppedLine;
    // Before the service, so that it outlives the rows the service still stores as it ends.
    std::unique_ptr<Kalmod::MqttPublisher> mqtt;
    // The service reads the counters and the last record: a page the check at open did not reach
    // may be damaged, and that ends the start as plainly as a damaged page found by the check.
    const std::string storePath = writer->path();
    // A pointer, so that the constructor can run inside the try while the service lives on after
    // it.
    std::unique_ptr<Kalmod::Service> owned;
    try {
        owned = std::make_unique<Kalmod::Service>(device, std::chrono::milliseconds(o.periodMs),
                                                  std::move(writer), dir);
    } catch (const Kalmod::StoreError& e) {
        Log::error(std::string(e.what()) + "; " + Kalmod::remedy(e, storePath));
        return kExit_Failed;
    }
    Kalmod::Service& service = *owned;
    // Watching before the server answers, so that no status is served without the broker's part.
    if (o.mqtt.enabled) {
        mqtt = std::make_unique<Kalmod::MqttPublisher>(o.mqtt, dir, KALMOD_VERSION);
        // The callbacks keep a plain pointer. It stays valid for the service's whole life because
        // mqtt is declared before owned and is therefore destroyed after it.
        Kalmod::MqttPublisher* p = mqtt.get();
        service.observe({[p](const Kalmod::Entry& e) { p->stored(e); },
                         [p](const Kalmod::LoopStatus& s) { p->instrument(s); },
                         [p] { return p->state(); }});
    }
    Kalmod::HttpOptions http;
    http.host = o.host;
    http.port = o.port;
    http.allowControl = o.allowControl;
    http.allowedHosts = o.allowedHosts;
    http.token = token;
    Kalmod::HttpServer server(service, http);
    if (!server.start(error)) {
        Log::error(error);
        return kExit_Failed;
    }
    const std::string served =
        "http://" + Kalmod::urlHost(o.host) + ":" + std::to_string(server.port()) + "/";
    Log::info("serving " + device + " at " + served);
    // Comes after the server's start because the dashboard link needs the real port, which with
    // --listen's port 0 is known just now.
    if (mqtt && !mqtt->start(dashboardForHub(o.host, server.port()), error)) {
        Log::error("MQTT: " + error);
        return kExit_Failed;
    }
    // Said before the loop's thread exists: ready means that HTTP answers, and the publisher has
    // started if there is one, not that the instrument is connected.
    Kalmod::notifyReady("serving " + device + " at " + served);

    // Only while the loop holds the device's lock, so that a kalmod waiting for a device another
    // holds never hides that one from kalmo finding the device busy.
    Kalmo::RuntimeEntry entry;
    std::error_code ec;
    entry.url = reachableUrl(o.host, server.port());
    // Absolute paths, so that a program with another working directory finds the same places.
    entry.data = std::filesystem::absolute(dir, ec).lexically_normal().string();
    entry.device = std::filesystem::absolute(device, ec).lexically_normal().string();
    entry.pid = ::getpid();
    std::string runtimeFile;
    // The callback refers to main's locals entry, runtimeFile and device; they live until main
    // returns, which is after loop.join(). It is registered before the thread starts, so the first
    // hold is not missed.
    service.loop().onHolding([&entry, &runtimeFile, &device](bool holding) {
        std::string why;
        if (holding) {
            runtimeFile = Kalmo::writeRuntimeFile(device, entry, why);
        } else if (!runtimeFile.empty()) {
            // exchange empties runtimeFile as it passes the path on, so a second call with holding
            // false removes nothing.
            Kalmo::removeRuntimeFile(std::exchange(runtimeFile, ""), entry);
        }
        if (holding && runtimeFile.empty()) {
            Log::warning("kalmo will not find this kalmod: " + why);
        }
    });

    std::thread loop([&service] { service.loop().run(); });
    // Once serving: now and once an hour, also when kalmod runs for months.
    service.startRetention(o.retentionDays);
    int sig = 0;
    const std::chrono::microseconds watchdog = Kalmod::watchdogInterval();
    bool stalled = false;
    for (;;) {
        const timespec wait =
            Kalmod::waitBefore(std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::now() + std::chrono::hours(1), watchdog);
        sig = ::sigtimedwait(&stops, nullptr, &wait);
        // On a time-out or an interruption sigtimedwait returns -1, which matches neither signal,
        // and the round goes on to the watchdog.
        if (sig == SIGINT || sig == SIGTERM) {
            break;
        }
        // Fed only while the instrument loop goes round: a loop stuck for good gets kalmod
        // restarted, where a live main thread alone would hide it.
        if (service.loop().keepingUp()) {
            Kalmod::notifyWatchdog();
            // A loop that goes round again clears the flag, so a later stall is logged anew; while
            // one stall lasts, it is logged once.
            stalled = false;
        } else if (watchdog.count() != 0 && !stalled) {
            Log::error(
                "the instrument loop has stopped going round; the service manager's watchdog is "
                "no longer fed");
            stalled = true;
        }
    }
    Log::info(std::string("stopping: ") + signalName(sig) + " received");
    Kalmod::notifyStopping();
    // The loop is stopped and joined first, so that it hands over nothing more while the server
    // and the publisher stop.
    service.loop().stop();
    loop.join();
    server.stop();
    if (mqtt) {
        // Rows the service stores after this still reach the publisher's stored(), but it no
        // longer sends them. They lie after the kept mark and go out at the next start.
        mqtt->stop();
    }
    stoppedLine.due = true;
    return kExit_Done;
}
