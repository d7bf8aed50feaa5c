/*
 * Decides the answer to each HTTP request in two steps. head() refuses what can be refused without
 * the body, routes GET and HEAD at once, and returns nothing for a POST that passes, which then
 * needs body(). Both lead to route(), which gives a finished Answer or a Waiting that holds an
 * Operation; its Reply becomes an answer in operationAnswer(), and operationEnded() frees the
 * claim on the history. Answers from the store carry a producer that reads page by page through
 * leased readers. The stream count and the history flag are shared between requests, so they
 * change in single atomic steps.
 */
#include "routes.h"

#include <algorithm>
#include <cstring>

#include "json.h"
#include "metrics.h"
#include "requests.h"
#include "times.h"
#include "web_assets.h"

namespace Kalmod {

namespace {

constexpr std::int64_t kHour_Ms = 3600000;
// Single records over a longer range are asked for in buckets.
constexpr std::int64_t kRecords_Span_Limit_Ms = 32LL * 86400000;
constexpr std::int64_t kBucket_Limit = 1000000;
// What a page of an answer reads from the store at a time, with one reader held only for it.
constexpr std::size_t kRecords_Page = 2000;
constexpr std::int64_t kBuckets_Page = 2000;
// A second history read is told to come back after about the time a whole one takes.
constexpr const char* kHistory_Retry_After = "15";

// The dashboard runs only this origin's files: no inline script or style, nothing from elsewhere.
constexpr const char* kContent_Security_Policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

const char* const kGet = "GET, HEAD";
const char* const kPost = "POST";
const char* const kGet_Post = "GET, HEAD, POST";

Answer jsonAnswer(const nlohmann::json& body, int status = 200) {
    Answer a;
    a.status = status;
    a.type = "application/json";
    a.body = jsonText(body) + "\n";
    return a;
}

Answer webFileAnswer(const WebFile& file) {
    Answer a;
    a.type = file.type;
    a.staticBody = file.data;
    a.staticSize = file.size;
    a.headers = {{"Content-Security-Policy", kContent_Security_Policy},
                 // A new kalmod may serve a new page: the browser asks again rather than keep an
                 // old one.
                 {"Cache-Control", "no-cache"}};
    return a;
}

int statusOf(Reply::Outcome outcome) {
    switch (outcome) {
        case Reply::Outcome::Done:
            return 200;
        case Reply::Outcome::Refused:
            return 400;
        case Reply::Outcome::Unavailable:
            return 503;
        case Reply::Outcome::Failed:
            return 502;
        case Reply::Outcome::TimedOut:
            return 504;
    }
    return 500;
}

// Text queued for the client, given in pieces of what it takes.
class Pieces {
public:
    bool empty() const { return offset == text.size(); }
    // Drops the text already given, so the buffer does not grow with the whole answer; the caller
    // appends to what is left.
    std::string& more() {
        text.erase(0, offset);
        offset = 0;
        return text;
    }
    long give(char* buffer, std::size_t max) {
        const std::size_t n = std::min(max, text.size() - offset);
        std::memcpy(buffer, text.data() + offset, n);
        offset += n;
        return static_cast<long>(n);
    }

private:
    std::string text;
    std::size_t offset = 0;
};

// An answer read from the store a page at a time, each page read only once the client has taken
// the last; a store that fails meanwhile cuts the answer, so the client sees it incomplete.
class PagedProducer : public Producer {
public:
    long produce(char* buffer, std::size_t max, const std::function<void()>&) override {
        try {
            // A fill may add nothing, as for a stretch without buckets, so this goes on until
            // there is text or the end; returning 0 would mean nothing yet, as in StreamProducer.
            // fill sets done along with its last text, so that text goes out before a later call
            // reports the end.
            while (out.empty()) {
                if (done) {
                    return kEnd;
                }
                fill(out.more());
            }
        } catch (const std::exception&) {
            return kFailed;
        }
        return out.give(buffer, max);
    }

protected:
    // Appends the next piece to `text`; sets done with the last.
    virtual void fill(std::string& text) = 0;
    bool done = false;

private:
    Pieces out;
};

// Records of a range in (time, id) order, a page at a time from the store, up to `end` (the
// first record of the next answer) when given.
class RecordsProducer : public PagedProducer {
public:
    RecordsProducer(ReaderPool& readers, std::int64_t from, std::int64_t to,
                    std::optional<RecordKey> start, std::optional<RecordKey> end, bool csv)
        : readers(readers), from(from), to(to), start(start), end(end), csv(csv) {}

private:
    // Each call does one step: the opening text, then a page a call, then the closing text once
    // exhausted is set. The flags carry the place in the document from one call to the next.
    void fill(std::string& text) override {
        if (!opened) {
            opened = true;
            text += csv ? kRecord_Csv_Header : "{\"records\":[";
            return;
        }
        if (exhausted) {
            done = true;
            if (!csv) {
                text += "]";
                if (end) {
                    text += ",\"next\":\"" + cursorText(*end) + "\"";
                }
                text += "}\n";
            }
            return;
        }
        std::vector<Record> page;
        {
            // The lease ends with this block, so the reader is back in the pool before the page is
            // turned into text and sent to a client that may be slow.
            const ReaderPool::Lease reader = readers.take();
            page = reader->recordsPage(from, to, start, kRecords_Page);
        }
        // A short page is the range's last. When exactly 2000 records are left the page is full,
        // and one more read, which finds none, ends it.
        exhausted = page.size() < kRecords_Page;
        for (const Record& r : page) {
            // end itself belongs to the next answer. With end at time 5000 and id 8, the record
            // (5000, 7) is written and (5000, 8) stops the loop.
            if (end && (r.timeMs > end->timeMs || (r.timeMs == end->timeMs && r.id >= end->id))) {
                exhausted = true;
                break;
            }
            if (csv) {
                text += recordCsv(r);
            } else {
                text += first ? "" : ",";
                appendRecordJson(text, r);
            }
            first = false;
        }
        if (!page.empty()) {
            // The next page starts at the first key not yet read: after (5000, 7) that is (5000,
            // 8), so records that share a millisecond are neither repeated nor skipped at a page's
            // edge.
            start = RecordKey{page.back().timeMs, page.back().id + 1};
        }
    }

    ReaderPool& readers;
    const std::int64_t from, to;
    std::optional<RecordKey> start;
    const std::optional<RecordKey> end;
    const bool csv;
    bool opened = false, exhausted = false, first = true;
};

// Buckets of a range, a page of buckets at a time, each page's range on the buckets' bounds.
class BucketsProducer : public PagedProducer {
public:
    BucketsProducer(ReaderPool& readers, std::int64_t from, std::int64_t to, std::int64_t step,
                    bool csv)
        : readers(readers), at(from), to(to), step(step), csv(csv) {}

private:
    // The end is known from at reaching to, not from a short page as with records, because a
    // stretch without records may give few buckets or none while more follow.
    void fill(std::string& text) override {
        if (!opened) {
            opened = true;
            text += csv ? kBucket_Csv_Header : "{\"records\":[";
            return;
        }
        if (at >= to) {
            done = true;
            text += csv ? "" : "]}\n";
            return;
        }
        const std::int64_t stepMs = step * 1000;
        // Rounds at down to a bucket's bound; the second % is for times before 1970, where the
        // first gives a negative rest. With a step of 60, at 125000 gives 120000 and at -5000
        // gives -60000.
        const std::int64_t first = at - ((at % stepMs) + stepMs) % stepMs;
        // Ending on a bucket's bound keeps a bucket from being split between two pages; the last
        // page is cut at to. From 120000 with a step of 60 a full page runs to 120120000.
        const std::int64_t until = std::min(to, first + kBuckets_Page * stepMs);
        std::vector<Bucket> page;
        {
            const ReaderPool::Lease reader = readers.take();
            // Reads from at, not first, so that records before the requested range stay out of its
            // first bucket.
            page = reader->buckets(at, until, step);
        }
        for (const Bucket& b : page) {
            if (csv) {
                text += bucketCsv(b);
            } else {
                text += none ? "" : ",";
                appendBucketJson(text, b);
            }
            none = false;
        }
        at = until;
    }

    ReaderPool& readers;
    std::int64_t at;
    const std::int64_t to, step;
    const bool csv;
    bool opened = false, none = true;
};

// The live stream: what the feed queues for this client.
class StreamProducer : public Producer {
public:
    StreamProducer(Feed& feed, std::shared_ptr<Feed::Stream> stream, std::shared_ptr<void> place)
        : feed(feed), stream(std::move(stream)), place(std::move(place)) {}
    // This runs before the members go, so the stream still exists when the feed lets go of it, and
    // its place is not freed earlier.
    ~StreamProducer() override { feed.detach(*stream); }

    long produce(char* buffer, std::size_t max, const std::function<void()>& suspend) override {
        const Feed::Taken t = stream->take(buffer, max, suspend);
        if (t.bytes > 0) {
            return static_cast<long>(t.bytes);
        }
        switch (t.end) {
            case Feed::End::Open:
                return 0;
            case Feed::End::Closed:
                return kEnd;
            case Feed::End::Behind:
            case Feed::End::Failed:
                return kFailed;
        }
        return kFailed;
    }

private:
    Feed& feed;
    std::shared_ptr<Feed::Stream> stream;
    std::shared_ptr<void> place;  // one of the stream clients' places, given back with it
};

}  // namespace

Answer errorAnswer(int status, const std::string& message) {
    return jsonAnswer(nlohmann::json{{"error", message}}, status);
}

// The count is held by shared_ptr because each stream's place keeps a copy for its deleter, so the
// count lasts until the last place is given back.
Routes::Routes(Backend& backend, const HttpOptions& options)
    : backend(backend), options(options), streams(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::int64_t Routes::nowMs() const {
    if (options.nowMs) {
        return options.nowMs();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Routes::tokenMatches(const Request& request) const {
    const std::string auth = request.header("Authorization").value_or("");
    const std::string scheme = "Bearer ";
    // An empty configured token matches nothing; without that test, a header with no text after
    // the scheme would equal it.
    return auth.rfind(scheme, 0) == 0 && !options.token.empty() &&
           equalInConstantTime(auth.substr(scheme.size()), options.token);
}

// The first test that fails gives the answer: method, Host, then for a POST whether control is
// allowed, the token and the body's length. An empty result lets the request go on.
std::optional<Answer> Routes::refusedHead(const Request& request, const char* allowed) {
    const std::string methods = allowed;
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    if (!(get && methods.find("GET") != std::string::npos) &&
        !(post && methods.find("POST") != std::string::npos)) {
        Answer a = errorAnswer(405, "method " + request.method + " is not allowed on " +
                                        request.path + ": " + methods);
        a.headers.emplace_back("Allow", methods);
        return a;
    }
    const std::string host = request.header("Host").value_or("");
    // A page from elsewhere can have its own name resolve to this machine, but the browser then
    // sends that name as Host, and it fails here. Posts are held to this on every listen address,
    // reads only on a loopback one.
    if ((post || isLoopback(options.host)) &&
        !hostAllowed(host, options.host, boundPort, options.allowedHosts)) {
        const std::string name = hostName(host);
        return errorAnswer(403, "Host '" + host +
                                    "' is not one of this server's names: use localhost or "
                                    "127.0.0.1, or start kalmod with --allow-host " +
                                    (name.empty() ? std::string("NAME") : name));
    }
    if (post) {
        if (!options.allowControl) {
            return errorAnswer(403, "control is not allowed: start kalmod with --allow-control");
        }
        if (!tokenMatches(request)) {
            Answer a = errorAnswer(401,
                                   "control needs Authorization: Bearer and the token in "
                                   "control.token in kalmod's directory");
            a.headers.emplace_back("WWW-Authenticate", "Bearer");
            return a;
        }
        // Tested from the header alone, before the body is parsed. A length that is not a whole
        // number gets the same 413; a request without the header is not refused at this point.
        const std::optional<std::string> length = request.header("Content-Length");
        if (length &&
            (!wholeNumber(*length, 0, INT64_MAX / 2) ||
             *wholeNumber(*length, 0, INT64_MAX / 2) > static_cast<std::int64_t>(kBody_Limit))) {
            return errorAnswer(413,
                               "the body is over " + std::to_string(kBody_Limit / 1024) + " KiB");
        }
    }
    return std::nullopt;
}

std::optional<std::variant<Answer, Waiting>> Routes::head(const Request& request) {
    const std::string& path = request.path;
    const char* allowed = nullptr;
    // These lists and route() must agree: route() ends by treating any path its branches do not
    // name as the power-off one, so a path added here needs its own branch there.
    if (path == "/" || path.rfind("/static/", 0) == 0 || path == "/api/v1/status" ||
        path == "/api/v1/records" || path == "/api/v1/stream" || path == "/metrics" ||
        path == "/api/v1/history") {
        allowed = kGet;
    } else if (path == "/api/v1/config") {
        allowed = kGet_Post;
    } else if (path == "/api/v1/clock" || path == "/api/v1/key" || path == "/api/v1/off") {
        allowed = kPost;
    } else {
        return errorAnswer(404, "no such path");
    }
    if (std::optional<Answer> refused = refusedHead(request, allowed)) {
        return std::variant<Answer, Waiting>(std::move(*refused));
    }
    // A POST is answered from its body, so the empty result tells the caller to go on to body()
    // once it has one.
    if (request.method == "POST") {
        return std::nullopt;
    }
    return body(request);
}

// What route() and its helpers throw becomes an answer here. HttpError is a plain struct, not a
// std::exception, so it needs its own catch, which keeps its status.
std::variant<Answer, Waiting> Routes::body(const Request& request) {
    try {
        return route(request);
    } catch (const HttpError& e) {
        return errorAnswer(e.status, e.message);
    } catch (const std::exception& e) {
        return errorAnswer(500, e.what());
    }
}

std::variant<Answer, Waiting> Routes::route(const Request& request) {
    const std::string& path = request.path;
    const bool post = request.method == "POST";
    if (path == "/") {
        return webFileAnswer(*webFile("index.html"));
    }
    if (path.rfind("/static/", 0) == 0) {
        // Eight characters for /static/: /static/app.js asks for app.js. The index page is refused
        // under this path and served at / alone.
        const std::string name = path.substr(8);
        const WebFile* file = webFile(name);
        if (file == nullptr || name == "index.html") {
            throw HttpError{404, "no such file"};
        }
        return webFileAnswer(*file);
    }
    if (path == "/api/v1/status") {
        return jsonAnswer(backend.status());
    }
    if (path == "/metrics") {
        Answer a;
        a.type = "text/plain; version=0.0.4; charset=utf-8";
        a.body = metricsText(backend.gauges());
        return a;
    }
    if (path == "/api/v1/records") {
        return records(request);
    }
    if (path == "/api/v1/stream") {
        return stream(request);
    }
    if (path == "/api/v1/config" && !post) {
        const Reply reply = backend.configuration();
        if (reply.outcome != Reply::Outcome::Done) {
            throw HttpError{statusOf(reply.outcome), reply.error};
        }
        return jsonAnswer(reply.result);
    }
    if (path == "/api/v1/history") {
        // Reading the memory pauses the recording: only for the token's holder, one at a time.
        if (!tokenMatches(request)) {
            Answer a = errorAnswer(401,
                                   "the history needs Authorization: Bearer and the token in "
                                   "control.token in kalmod's directory");
            a.headers.emplace_back("WWW-Authenticate", "Bearer");
            return a;
        }
        // Built before the flag is taken: historyOperation throws on bad parameters, and a throw
        // after the exchange would leave the flag set, with a 409 for each later read.
        Waiting w{historyOperation(request.query("from"), request.query("length"))};
        // exchange sets the flag and gives its old value in one step, so of two requests at once
        // one gets the history and the other a 409. The flag outlasts this call, until
        // operationEnded() clears it.
        if (historyBusy.exchange(true)) {
            Answer a = errorAnswer(409, "the history is being read for another client");
            a.headers.emplace_back("Retry-After", kHistory_Retry_After);
            return a;
        }
        return w;
    }
    // An empty body counts as {}, so /api/v1/off needs none, but a body that is no object is
    // refused there too.
    const nlohmann::json body = bodyObject(request.body);
    if (path == "/api/v1/clock") {
        return Waiting{clockOperation(body)};
    }
    if (path == "/api/v1/config") {
        return Waiting{configOperation(body)};
    }
    if (path == "/api/v1/key") {
        return Waiting{keyOperation(body)};
    }
    Operation off;
    off.kind = Operation::Kind::PowerOff;
    return Waiting{off};
}

Answer Routes::operationAnswer(Operation::Kind kind, const Reply& reply) {
    if (reply.outcome != Reply::Outcome::Done) {
        return errorAnswer(statusOf(reply.outcome), reply.error);
    }
    if (kind == Operation::Kind::ReadHistory) {
        Answer a;
        a.type = "application/octet-stream";
        a.body = reply.bytes;
        return a;
    }
    return jsonAnswer(reply.result);
}

// Must follow each history Waiting that route() gave, whether or not the read succeeded, but not a
// request answered with 409, or the flag would be cleared while another client's read goes on.
void Routes::operationEnded(Operation::Kind kind) {
    if (kind == Operation::Kind::ReadHistory) {
        historyBusy = false;
    }
}

Answer Routes::records(const Request& request) {
    // to is settled first because the default of from hangs on it: with neither given the range is
    // the last hour, with to alone the hour before it.
    const std::int64_t to = timeParameter("to", request.query("to"), nowMs());
    const std::int64_t from = timeParameter("from", request.query("from"), to - kHour_Ms);
    if (to <= from) {
        throw HttpError{400, "bad parameter to: it must come after from"};
    }
    const std::string format = request.query("format").value_or("json");
    if (format != "json" && format != "csv") {
        throw HttpError{400, "bad parameter format: json or csv"};
    }
    const bool csv = format == "csv";
    Answer a;
    a.type = csv ? "text/csv" : "application/json";
    ReaderPool& readers = backend.readers();
    if (const auto stepText = request.query("step")) {
        // The upper bound, a hundred years, keeps the producer's products within 64 bits:
        // 3153600000 seconds times 1000 times a page of 2000 is about 6.3e15.
        const auto step = wholeNumber(*stepText, 1, 100LL * 365 * 86400);
        if (!step) {
            throw HttpError{400, "bad parameter step: whole seconds, at least 1"};
        }
        // A range of 32 days, 2764800000 ms, in steps of 1 second makes 2764800 buckets and is
        // refused; steps of 3 make 921600 and pass.
        if ((to - from) / (*step * 1000) > kBucket_Limit) {
            throw HttpError{400,
                            "bad parameter step: more than a million buckets; take a longer "
                            "step or a shorter range"};
        }
        a.producer = [&readers, from, to, s = *step, csv](std::function<void()>) {
            return std::make_unique<BucketsProducer>(readers, from, to, s, csv);
        };
        return a;
    }
    if (to - from > kRecords_Span_Limit_Ms) {
        throw HttpError{400,
                        "bad parameter from: at most 32 days of single records; ask for "
                        "buckets with step"};
    }
    std::optional<std::size_t> limit;
    if (const auto text = request.query("limit")) {
        const auto n = wholeNumber(*text, 1, static_cast<std::int64_t>(kRecords_Limit));
        if (!n) {
            throw HttpError{
                400, "bad parameter limit: 1 to " + std::to_string(kRecords_Limit) + " records"};
        }
        limit = static_cast<std::size_t>(*n);
    }
    std::optional<RecordKey> start;
    if (const auto text = request.query("cursor")) {
        start = parseCursor(*text);
        if (!start) {
            throw HttpError{400, "bad parameter cursor: TIME-ID, as an answer's next gives it"};
        }
    }
    std::optional<RecordKey> next;
    {
        const ReaderPool::Lease reader = readers.take();
        // Asks for the key of the record after the first limit ones, counted from start: with
        // limit=100, the 101st. Empty when there is none; otherwise it is the next answer's cursor
        // and this one's exclusive end.
        next = reader->recordKeyAt(from, to, start, limit.value_or(kRecords_Limit));
    }
    // Without a limit, a range that is too full is refused rather than cut silently. This is
    // settled before the producer runs, while the status can still be a 400.
    if (next && !limit) {
        throw HttpError{400, "bad parameter from: the range holds more than " +
                                 std::to_string(kRecords_Limit) +
                                 " records, the most an answer gives; ask with limit=" +
                                 std::to_string(kRecords_Limit) +
                                 " (or fewer) and go on from each answer's next, or ask for "
                                 "buckets with step"};
    }
    if (next) {
        // limit is set here, or the test above would have thrown. from and to are written out even
        // when they were defaults, so that later pages keep this range and do not slide with the
        // clock. A CSV body has no next member, so there this header alone carries the cursor.
        std::string link = "</api/v1/records?from=" + isoUtc(from) + "&to=" + isoUtc(to) +
                           "&limit=" + std::to_string(*limit) + "&cursor=" + cursorText(*next) +
                           (csv ? "&format=csv" : "") + ">; rel=\"next\"";
        a.headers.emplace_back("Link", link);
    }
    a.producer = [&readers, from, to, start, next, csv](std::function<void()>) {
        return std::make_unique<RecordsProducer>(readers, from, to, start, next, csv);
    };
    return a;
}

Answer Routes::stream(const Request& request) {
    std::optional<std::int64_t> resume;
    if (const auto last = request.header("Last-Event-ID")) {
        resume = wholeNumber(*last, 0, INT64_MAX / 2);
        if (!resume) {
            throw HttpError{400, "bad header Last-Event-ID: a row id, a whole number"};
        }
    }
    // An id ahead of the store names rows this store never had (a new data directory, another
    // kalmod): the client is told to start over, and resumes from the store's last id.
    std::string lead;
    if (resume) {
        const std::int64_t last = backend.readers().take()->lastId();
        if (*resume > last) {
            // With Last-Event-ID 900 and a last id of 250, the client is sent the reset and
            // resumes after 250.
            lead = sseReset(*resume, last);
            resume = last;
        }
    }
    // Added first and compared after, so two requests cannot both take the last place: with a
    // limit of 4 and 3 in use, one sees 3 and goes on, the other sees 4 and gives its count back.
    if (streams->fetch_add(1) >= options.streamLimit) {
        streams->fetch_sub(1);
        throw HttpError{503, "too many stream clients (" + std::to_string(options.streamLimit) +
                                 "): try again later"};
    }
    Answer a;
    a.type = "text/event-stream";
    a.live = true;
    a.headers.emplace_back("Cache-Control", "no-store");
    Backend& b = backend;
    // The place is given back when the last of the answer and its producer goes.
    std::shared_ptr<void> place(nullptr, [count = streams](void*) { count->fetch_sub(1); });
    // Attaching waits until the producer is asked for, since wake is handed over only then. The
    // lambda holds place as well, so the client counts from now on, and its place is given back
    // even if no producer is made.
    a.producer = [&b, resume, place, lead](std::function<void()> wake) {
        std::shared_ptr<Feed::Stream> s = b.feed().attach(
            resume,
            [&b](std::int64_t after, std::size_t limit) {
                // Each batch of stored rows leases a reader for this one call, so a stream that
                // stays open for long does not keep one from the pool.
                return b.readers().take()->since(after, limit);
            },
            std::move(wake), lead);
        return std::make_unique<StreamProducer>(b.feed(), std::move(s), place);
    };
    return a;
}

}  // namespace Kalmod
