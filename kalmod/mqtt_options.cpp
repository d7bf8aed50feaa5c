/*
 * Turns the MQTT command-line settings into a checked MqttOptions: the broker's URL is split into
 * TLS, port, user and host, a topic prefix is tested, and the password is read from a file. Each
 * function reports a problem as text for the user and leaves it to the caller to act on it. The
 * URL has to be parsed before the password is read, since the password is refused while no user is
 * set.
 */
#include "mqtt_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Kalmod {

// Cuts the URL from both ends, scheme first, then user, then host and port. The fields of `o` are
// filled on the way, so a refused URL may leave some of them changed; `enabled` is set only once
// all checks passed.
bool parseMqttUrl(const std::string& url, MqttOptions& o, std::string& why) {
    const auto refuse = [&](const std::string& what) {
        why = "--mqtt needs mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT], not '" + url +
              "': " + what;
        return false;
    };
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        o.tls = false;
        o.port = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        o.tls = true;
        o.port = 8883;
        rest = url.substr(8);
    } else {
        return refuse("the scheme is mqtt:// or mqtts://");
    }
    // One closing slash is forgiven; any other left after the scheme is refused as a path.
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (rest.find('/') != std::string::npos) {
        return refuse("a broker's URL has no path; the topics' prefix is --mqtt-topic");
    }
    // The last @ divides, so a user name may hold one: a@b@host gives user a@b and host host.
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
        o.user = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (o.user.empty()) {
            return refuse("an empty user name");
        }
        if (o.user.find(':') != std::string::npos) {
            return refuse("a password is taken only from --mqtt-password-file");
        }
    }
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            return refuse("an IPv6 address without its closing ]");
        }
        // The brackets keep the address's own colons apart from the port's: [::1]:1884 gives host
        // ::1 and port 1884.
        o.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return refuse("text after the IPv6 address");
            }
            port = after.substr(1);
            if (port.empty()) {
                return refuse("an empty port");
            }
        }
    } else {
        const std::size_t colon = rest.rfind(':');
        o.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) {
                return refuse("an empty port");
            }
        }
    }
    if (o.host.empty()) {
        return refuse("no host");
    }
    // Without a port in the URL, the scheme's default set above stays.
    if (!port.empty()) {
        char* end = nullptr;
        // strtol leaves errno alone on success, so an older error would otherwise refuse a good
        // port.
        errno = 0;
        const long n = std::strtol(port.c_str(), &end, 10);
        if (*end != '\0' || errno != 0 || n < 1 || n > 65535) {
            return refuse("the port is a number from 1 to 65535");
        }
        o.port = static_cast<int>(n);
    }
    o.enabled = true;
    return true;
}

// Returns what is wrong with the prefix, or "" when it can be used. The empty case goes first
// because front() and back() need a character.
std::string topicPrefixProblem(const std::string& prefix) {
    if (prefix.empty()) {
        return "it is empty";
    }
    if (prefix.find_first_of("+#") != std::string::npos) {
        return "it holds a wildcard (+ or #), which a topic to publish to cannot";
    }
    if (prefix.front() == '/') {
        return "it starts with /, an empty first level";
    }
    if (prefix.back() == '/' || prefix.find("//") != std::string::npos) {
        return "it has an empty level (a trailing or doubled /)";
    }
    if (prefix.find('\0') != std::string::npos) {
        return "it holds a NUL";
    }
    return "";
}

bool readMqttPassword(MqttOptions& o, std::string& why) {
    const std::string& file = o.passwordFile;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        why = "--mqtt-password-file " + file + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "--mqtt-password-file " + file + ": not a regular file";
        return false;
    }
    // Only the read bit for others counts: mode 0640 passes, 0644 is refused.
    if ((st.st_mode & S_IROTH) != 0) {
        why = "--mqtt-password-file " + file +
              " may be read by every user of this host (mode o+r); make it readable by kalmod's "
              "user or group only: chmod o-r " +
              file;
        return false;
    }
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        why = "--mqtt-password-file " + file + ": cannot read a password from it (empty?)";
        return false;
    }
    // getline drops the \n but keeps the \r of a file with CRLF line ends, which would become part
    // of the password.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (o.user.empty()) {
        why =
            "--mqtt-password-file needs a user to log in as: name it in the URL, "
            "mqtt://USER@HOST";
        return false;
    }
    o.password = line;
    return true;
}

}  // namespace Kalmod
