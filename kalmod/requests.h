// What a request asks for, checked before anything is done for it: parameters, bodies, the Host
// header and the bearer token. Plain functions on text; the routes turn what they throw into an
// answer.
#ifndef KALMOD_REQUESTS_H
#define KALMOD_REQUESTS_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "store.h"

namespace Kalmod {

// A request that cannot be served: its status and what was wrong.
struct HttpError {
    int status;
    std::string message;
};

bool isLoopback(const std::string& host);

// Whether `host` (a Host header) names this server: localhost or 127.0.0.1, the listen address,
// or one of `names` (--allow-host), each with or without `port`. Exactly: "localhost.example" is
// another host.
bool hostAllowed(const std::string& host, const std::string& listen, int port,
                 const std::vector<std::string>& names);

// A listen address as a URL's or a Host header's host: an IPv6 address in brackets.
std::string urlHost(const std::string& host);

// The name in a Host header, without its port: what --allow-host would have to name.
std::string hostName(const std::string& host);

// Compares in a time that says nothing about where two tokens differ.
bool equalInConstantTime(const std::string& a, const std::string& b);

// A whole number in [low, high], decimal or 0x hex.
std::optional<std::int64_t> wholeNumber(const std::string& text, std::int64_t low,
                                        std::int64_t high);

// A time parameter (ISO 8601 UTC or Unix seconds), `otherwise` when absent; throws 400.
std::int64_t timeParameter(const char* name, const std::optional<std::string>& text,
                           std::int64_t otherwise);

// The body as a JSON object ("" is {}); throws 400.
nlohmann::json bodyObject(const std::string& body);

// The operations' bodies; each throws 400 naming the member that is wrong.
Operation clockOperation(const nlohmann::json& body);
Operation configOperation(const nlohmann::json& body);
Operation keyOperation(const nlohmann::json& body);
// from=A (default 0) and length=N|all, within the instrument's memory; throws 400.
Operation historyOperation(const std::optional<std::string>& from,
                           const std::optional<std::string>& length);

// Where a page of records starts: "TIME_MS-ID", as an answer's next member gives it.
std::string cursorText(const RecordKey& key);
std::optional<RecordKey> parseCursor(const std::string& text);

}  // namespace Kalmod

#endif
