/*
 * Turns the text of a request (query parameters, JSON bodies, the Host header, cursors) into
 * checked values, and refuses what does not fit before anything acts on it. The body functions
 * take the object that bodyObject parsed and fill an Operation from its members; historyOperation
 * does the same from query text. Numbers in text go through wholeNumber, which returns nullopt for
 * a bad one, and the functions that build operations turn that into an HttpError with status 400.
 */
#include "requests.h"

#include <algorithm>

#include "KalmoTesk.h"
#include "times.h"

namespace Kalmod {

namespace {

// A JSON number fails here whatever its digits: it could not keep the leading zero of 010226, so
// dates and times must be strings.
bool allDigits(const nlohmann::json& v, std::size_t count) {
    if (!v.is_string()) {
        return false;
    }
    const std::string s = v.get<std::string>();
    return s.size() == count && s.find_first_not_of("0123456789") == std::string::npos;
}

// A JSON member that is a whole number in [low, high], or a string of one.
std::optional<std::int64_t> numberMember(const nlohmann::json& v, std::int64_t low,
                                         std::int64_t high) {
    // An unsigned value above INT64_MAX turns negative in this conversion, and the callers' low of
    // 0 then refuses it. A number written 3.0 is no integer to the JSON library and ends at
    // nullopt.
    if (v.is_number_integer()) {
        const std::int64_t n = v.get<std::int64_t>();
        return n >= low && n <= high ? std::optional<std::int64_t>(n) : std::nullopt;
    }
    if (v.is_string()) {
        return wholeNumber(v.get<std::string>(), low, high);
    }
    return std::nullopt;
}

// The index in kNames is the number the operation carries, so the order of the names matters: cpm
// and 2 both give 2. Anything else gives -1, which configOperation turns into a 400.
int saveTypeNamed(const nlohmann::json& v) {
    static const char* const kNames[] = {"off", "cps", "cpm", "cph"};
    if (v.is_string()) {
        for (int i = 0; i < 4; ++i) {
            if (v.get<std::string>() == kNames[i]) {
                return i;
            }
        }
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 3) {
        return static_cast<int>(v.get<std::int64_t>());
    }
    return -1;
}

// The instrument's clock keeps two digits of the year: 20YY.
int daysInMonth(int month, int year) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The caller passes 2000 to 2099: 2000 is a leap year by the 400 rule, the others by the 4
    // rule. The month must be 1 to 12, since it indexes the table unchecked.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string urlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool hostAllowed(const std::string& host, const std::string& listen, int port,
                 const std::vector<std::string>& names) {
    const std::string suffix = ":" + std::to_string(port);
    std::vector<std::string> all{"localhost", "127.0.0.1", urlHost(listen)};
    all.insert(all.end(), names.begin(), names.end());
    for (const std::string& name : all) {
        // An empty name is passed over, or a request without a Host header, which arrives here as
        // an empty string, would match it.
        if (!name.empty() && (host == name || host == name + suffix)) {
            return true;
        }
    }
    return false;
}

std::string hostName(const std::string& host) {
    // The last colon, when it is past any bracketed IPv6 address, starts the port.
    const std::size_t colon = host.rfind(':');
    // In [::1]:8080 the last colon follows the bracket, so the name is [::1]. In [::1] alone it
    // lies inside the brackets and the whole text is returned.
    const std::size_t bracket = host.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
        return host;
    }
    return host.substr(0, colon);
}

bool equalInConstantTime(const std::string& a, const std::string& b) {
    // Every byte of the longer one is looked at, so the time says nothing about where they differ.
    const std::size_t n = std::max(a.size(), b.size());
    // Unequal lengths must count from the start: the shorter text is padded with zero bytes below,
    // so otherwise a token followed by a zero byte would equal the token alone.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

std::optional<std::int64_t> wholeNumber(const std::string& text, std::int64_t low,
                                        std::int64_t high) {
    const bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    const std::string digits = hex ? text.substr(2) : text;
    // Fifteen digits at most keep stoll from overflowing, and so from throwing: fifteen hex digits
    // are 60 bits. A sign or a space is not among the digits, so -5 is refused whatever low is, as
    // is 0x with nothing after it.
    if (digits.empty() || digits.size() > 15 ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
            std::string::npos) {
        return std::nullopt;
    }
    const std::int64_t v = std::stoll(digits, nullptr, hex ? 16 : 10);
    if (v < low || v > high) {
        return std::nullopt;
    }
    return v;
}

std::int64_t timeParameter(const char* name, const std::optional<std::string>& text,
                           std::int64_t otherwise) {
    if (!text) {
        return otherwise;
    }
    const auto ms = parseTime(*text);
    if (!ms) {
        throw HttpError{400, std::string("bad parameter ") + name + ": '" + *text +
                                 "' is neither ISO 8601 UTC (2026-12-20T10:00:00Z) nor Unix "
                                 "seconds"};
    }
    return *ms;
}

nlohmann::json bodyObject(const std::string& body) {
    // With exceptions turned off, text that is no JSON parses to a discarded value, which is not
    // an object either, so the one test below refuses both broken text and valid JSON such as [1].
    const nlohmann::json object = nlohmann::json::parse(body.empty() ? "{}" : body, nullptr, false);
    if (!object.is_object()) {
        throw HttpError{400, "bad body: a JSON object is expected"};
    }
    return object;
}

// Takes either the time "now" without a date, or a date and a time of six digits each; utc may go
// with both. Each contains() comes before its [] because reading an absent key of a const object
// is undefined in the JSON library.
Operation clockOperation(const nlohmann::json& body) {
    Operation op;
    op.kind = Operation::Kind::SetClock;
    if (body.contains("utc")) {
        if (!body["utc"].is_boolean()) {
            throw HttpError{400, "bad member utc: true or false"};
        }
        op.utc = body["utc"].get<bool>();
    }
    if (body.contains("time") && body["time"] == "now" && !body.contains("date")) {
        op.clockNow = true;
        return op;
    }
    if (!body.contains("date") || !allDigits(body["date"], 6)) {
        throw HttpError{400, "bad member date: MMDDYY, six digits (or {\"time\": \"now\"})"};
    }
    if (!body.contains("time") || !allDigits(body["time"], 6)) {
        throw HttpError{400, "bad member time: HHMMSS, six digits, or \"now\" without a date"};
    }
    op.date = body["date"].get<std::string>();
    op.time = body["time"].get<std::string>();
    const int month = std::stoi(op.date.substr(0, 2)), day = std::stoi(op.date.substr(2, 2));
    const int year = 2000 + std::stoi(op.date.substr(4, 2));
    const int hour = std::stoi(op.time.substr(0, 2)), minute = std::stoi(op.time.substr(2, 2));
    const int second = std::stoi(op.time.substr(4, 2));
    // The month is tested first because daysInMonth indexes a table with it. 022926 is refused, as
    // February 2026 has 28 days; 022928 passes, as 2028 is a leap year.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(month, year)) {
        throw HttpError{400, "bad member date: no such day as " + op.date + " (MMDDYY)"};
    }
    if (hour > 23 || minute > 59 || second > 59) {
        throw HttpError{400, "bad member time: no such time of day as " + op.time};
    }
    return op;
}

Operation configOperation(const nlohmann::json& body) {
    Operation op;
    op.kind = Operation::Kind::SetConfig;
    if (body.contains("save_type")) {
        const int t = saveTypeNamed(body["save_type"]);
        if (t < 0) {
            throw HttpError{400, "bad member save_type: off, cps, cpm, cph (or 0-3)"};
        }
        op.saveType = t;
    }
    if (body.contains("data_save_address")) {
        // JSON has no hex numbers, so an address in hex comes as a string: "0x10000" and the
        // number 65536 give the same value.
        const auto a = numberMember(body["data_save_address"], 0, 0xffffff);
        if (!a) {
            throw HttpError{400,
                            "bad member data_save_address: 0 to 0xffffff, a number or a string"};
        }
        op.dataSaveAddress = static_cast<std::uint32_t>(*a);
    }
    if (!op.saveType && !op.dataSaveAddress) {
        throw HttpError{400, "missing member: save_type or data_save_address"};
    }
    return op;
}

Operation keyOperation(const nlohmann::json& body) {
    Operation op;
    op.kind = Operation::Kind::PressKey;
    const auto key = body.contains("key") ? numberMember(body["key"], 0, 3) : std::nullopt;
    // numberMember also takes a string such as "2", which the second test refuses. An absent key
    // stops at the first test, before body["key"] is read.
    if (!key || !body["key"].is_number_integer()) {
        throw HttpError{400, "bad member key: 0, 1, 2 or 3"};
    }
    op.key = static_cast<int>(*key);
    return op;
}

Operation historyOperation(const std::optional<std::string>& from,
                           const std::optional<std::string>& length) {
    constexpr std::int64_t kMemory = KalmoLab::kHistory_Addr_Maxsize;
    Operation op;
    op.kind = Operation::Kind::ReadHistory;
    if (from) {
        const auto a = wholeNumber(*from, 0, kMemory - 1);
        if (!a) {
            throw HttpError{400, "bad parameter from: an address, 0 to " +
                                     std::to_string(kMemory - 1) + " (0xffff)"};
        }
        op.historyFrom = static_cast<std::uint32_t>(*a);
    }
    if (!length) {
        throw HttpError{400, "missing parameter length: a number of bytes, or all"};
    }
    if (*length != "all") {
        // from is at most kMemory - 1, so room is at least 1 and some length always fits. In a
        // memory of 65536 bytes, from=65000 would leave 536.
        const std::int64_t room = kMemory - op.historyFrom;
        const auto n = wholeNumber(*length, 1, room);
        if (!n) {
            throw HttpError{400, "bad parameter length: 1 to " + std::to_string(room) +
                                     " bytes from address " + std::to_string(op.historyFrom) +
                                     " (the memory holds " + std::to_string(kMemory) + "), or all"};
        }
        op.historyLength = static_cast<std::uint32_t>(*n);
    }
    return op;
}

std::string cursorText(const RecordKey& key) {
    return std::to_string(key.timeMs) + "-" + std::to_string(key.id);
}

std::optional<RecordKey> parseCursor(const std::string& text) {
    // Decimal only, as cursorText writes it.
    const std::size_t dash = text.find('-');
    // 1700000000000-42 gives that time and id 42. The first dash splits the text; a second one, as
    // in 5-6-7, stays in the id's half, where wholeNumber refuses it. Without the digits test,
    // wholeNumber would let 0x text through as hex.
    if (dash == std::string::npos || text.find_first_not_of("0123456789-") != std::string::npos) {
        return std::nullopt;
    }
    const auto time = wholeNumber(text.substr(0, dash), 0, INT64_MAX / 4);
    const auto id = wholeNumber(text.substr(dash + 1), 0, INT64_MAX / 4);
    if (!time || !id) {
        return std::nullopt;
    }
    return RecordKey{*time, *id};
}

}  // namespace Kalmod
