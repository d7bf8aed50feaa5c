// What kalmod's MQTT side is told on the command line: the broker's URL, the topics' prefix, the
// password file, the CA file and the hub's discovery prefix, each checked before kalmod starts.
#ifndef KALMOD_MQTT_OPTIONS_H
#define KALMOD_MQTT_OPTIONS_H

#include <string>

namespace Kalmod {

struct MqttOptions {
    bool enabled = false;  // --mqtt given
    bool tls = false;      // mqtts://
    std::string user;      // USER@ in the URL; "" for none
    std::string host;
    int port = 1883;
    std::string prefix;        // --mqtt-topic; "" for kalmotesk/SERIAL
    std::string passwordFile;  // --mqtt-password-file
    std::string password;      // its first line, read by readMqttPassword
    std::string caFile;        // --mqtt-ca; "" for the system's CAs
    bool discovery = false;
    std::string discoveryPrefix = "homeassistant";
    std::string dashboardUrl;  // for the hub's device page, when kalmod listens beyond loopback
};

// mqtt://[USER@]HOST[:PORT] (1883) or mqtts://[USER@]HOST[:PORT] (8883) into `o`; false and why.
bool parseMqttUrl(const std::string& url, MqttOptions& o, std::string& why);

// Why `prefix` cannot lead kalmod's topics ("" when it can): a wildcard (+, #), an empty level
// (a leading, trailing or doubled /), or no text at all.
std::string topicPrefixProblem(const std::string& prefix);

// The password: the file's first line. False and why when it cannot be read, when every user of
// the host may read it (mode o+r), or when the URL names no user for it.
bool readMqttPassword(MqttOptions& o, std::string& why);

}  // namespace Kalmod

#endif
