// kalmo watch end to end: the forms read back by real parsers, stopping by signal, a hang-up,
// missing records, and the Prometheus file.
#include <gtest/gtest.h>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

// Each metric family of a Prometheus file as the real parser reads it: its type, then each sample
// with its serial and value, or "no sample"; a last-record time reads True when it is within a
// few seconds of now.
std::string metricFamilies(const std::string& text) {
    return python(
        "import sys, time\n"
        "from prometheus_client.parser import text_string_to_metric_families as p\n"
        "for f in p(sys.stdin.read()):\n"
        "    if not f.samples:\n"
        "        print(f.type, f.name, 'no sample')\n"
        "    for s in f.samples:\n"
        "        v = s.value if s.name != 'kalmotesk_last_record_timestamp_seconds' "
        "else abs(s.value - time.time()) < 5\n"
        "        print(f.type, s.name, s.labels['serial'], v)\n",
        text);
}

// The simulator's records: 2, 1, 0, 3, 0, 0, 1, then eight 0s, over and over.
TEST(KalmoWatch, CsvReadsBackWithAHeaderAndEmptyUnknowns) {
    ServedSim sim;
    Outcome o = kalmo({"-d", sim.path(), "watch", "-n", "4", "--csv"}, 20s);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python("import csv,sys,re; r=list(csv.DictReader(sys.stdin)); "
                     "t=re.compile(r'^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$'); "
                     "print([(x['cps'], x['cpm']) for x in r], all(t.match(x['time']) for x in r))",
                     o.out),
              "[('2', ''), ('1', ''), ('0', ''), ('3', '')] True\n");
}

TEST(KalmoWatch, TimesAreTheHostsUtcTimeWhateverTheLocalZone) {
    ServedSim sim;
    // Five and a half hours from UTC all year: a local time written as UTC would be that far off.
    Outcome o =
        kalmo({"-d", sim.path(), "--json", "watch", "-n", "2"}, 20s, {{"TZ", "Asia/Kolkata"}});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python("import json,sys,datetime as d\n"
                     "now=d.datetime.now(d.timezone.utc)\n"
                     "for l in sys.stdin:\n"
                     "    t=d.datetime.strptime(json.loads(l)['time'], '%Y-%m-%dT%H:%M:%S.%f%z')\n"
                     "    print(t.utcoffset(), abs((now-t).total_seconds()) < 5)\n",
                     o.out),
              "0:00:00 True\n0:00:00 True\n")
        << o.out;
}

TEST(KalmoWatch, MissingRecordsAreGapLinesNeverZeros) {
    ServedSim sim({"--drop-heartbeat", "1,2"});
    Outcome o = kalmo({"-d", sim.path(), "--json", "watch", "-n", "5"}, 20s);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python("import json,sys; print([json.loads(l)['cps'] for l in sys.stdin])", o.out),
              "[2, None, None, 3, 0]\n");
    Outcome text = kalmo({"-d", sim.path(), "watch", "-n", "1"}, 20s);
    EXPECT_EQ(text.out.substr(24), "  cps 2  cpm -\n");
}

struct StopSignal : TestSupport::Named {
    int sig;
};

class KalmoWatchStop : public ::testing::TestWithParam<StopSignal> {};

TEST_P(KalmoWatchStop, SwitchesTheHeartbeatOffAndKeepsEveryRecord) {
    ServedSim sim;
    Program watch({KALMO_BIN, "-d", sim.path(), "--json", "watch"}, 20s);
    ASSERT_TRUE(watch.waitForLines(3, 6000ms)) << watch.outputSoFar();
    watch.signal(GetParam().sig);
    Outcome o = watch.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string counts =
        python("import json,sys; print([json.loads(l)['cps'] for l in sys.stdin])", o.out);
    EXPECT_EQ(counts.substr(0, 8), "[2, 1, 0") << counts;
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f[f.size() - 2], "<HEARTBEAT1>>");
    EXPECT_EQ(f.back(), "<HEARTBEAT0>>");
}

INSTANTIATE_TEST_SUITE_P(Table, KalmoWatchStop,
                         ::testing::Values(StopSignal{"CtrlC", SIGINT}, StopSignal{"Term", SIGTERM},
                                           StopSignal{"HangUpOfTheTerminal", SIGHUP}),
                         TestSupport::RowName());

TEST(KalmoWatch, ATimeLimitStopsItAndSwitchesTheHeartbeatOff) {
    ServedSim sim;
    // Records come at 0.5 s and 1.5 s; the next would come at 2.5 s.
    Outcome o = kalmo({"-d", sim.path(), "--json", "watch", "-t", "2.2"}, 20s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python("import json,sys; print([json.loads(l)['cps'] for l in sys.stdin])", o.out),
              "[2, 1]\n");
    EXPECT_GT(o.seconds, 2.2);
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back(), "<HEARTBEAT0>>");
}

TEST(KalmoWatch, CtrlCDuringASlowOpenEndsItAtOnce) {
    // The version comes, the configuration never does: the open alone would take minutes.
    ServedSim sim({"--silent-after", "1"});
    Program watch({KALMO_BIN, "-d", sim.path(), "watch"}, 20s);
    std::this_thread::sleep_for(1000ms);
    const Clock::time_point sent = Clock::now();
    watch.signal(SIGINT);
    Outcome o = watch.finish();
    EXPECT_EQ(o.status, 128 + SIGINT) << o.err;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - sent).count(), 3.0);
    EXPECT_EQ(o.out, "");
}

TEST(KalmoWatch, AHangUpStopsItWithStatusOneAfterWritingWhatArrived) {
    ServedSim sim;
    Program watch({KALMO_BIN, "-d", sim.path(), "watch", "--csv"}, 20s);
    ASSERT_TRUE(watch.waitForLines(3, 6000ms)) << watch.outputSoFar();
    const std::string before = watch.outputSoFar();
    sim.stop();
    Outcome o = watch.finish();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("hung up"), std::string::npos) << o.err;
    EXPECT_EQ(o.out.substr(0, before.size()), before);
    EXPECT_FALSE(o.killed);
}

TEST(KalmoWatch, ThePrometheusFileParsesWithTheRealParser) {
    ServedSim sim;
    const std::string file = sim.file("kalmotesk.prom");
    Outcome o = kalmo({"-d", sim.path(), "watch", "-n", "3", "--prometheus", file}, 20s);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(metricFamilies(E2e::readFile(file)),
              "gauge kalmotesk_cps 4b54201905a73c 0.0\n"
              "gauge kalmotesk_cpm no sample\n"
              "gauge kalmotesk_last_record_timestamp_seconds 4b54201905a73c True\n"
              "counter kalmotesk_records_total 4b54201905a73c 3.0\n"
              "counter kalmotesk_missed_records_total 4b54201905a73c 0.0\n"
              "counter kalmotesk_line_errors_total 4b54201905a73c 0.0\n");
}

TEST(KalmoWatch, OnATerminalEachLineHasABarScaledToTheHighestCountSoFar) {
    ServedSim sim;
    Program watch({KALMO_BIN, "-d", sim.path(), "watch", "-n", "5"}, 20s, {}, "", Output::Terminal);
    Outcome o = watch.finish();
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> tails;
    for (std::size_t at = 0, end; (end = o.out.find('\n', at)) != std::string::npos; at = end + 1)
        tails.push_back(o.out.substr(at + 24, end - at - 24));
    const std::string full(30, '#');
    // Records 2, 1, 0, 3, 0: each bar is cps / highest so far of 30 marks, rounded up.
    EXPECT_EQ(tails, (std::vector<std::string>{
                         "  cps 2  cpm -  " + full, "  cps 1  cpm -  " + std::string(15, '#'),
                         "  cps 0  cpm -", "  cps 3  cpm -  " + full, "  cps 0  cpm -"}));
}

// The one long case: a minute of records is what counts per minute needs. Stray bytes between
// records are noise, never counts, and do not break the minute.
TEST(KalmoWatch, CountsPerMinuteIsTheSumOfSixtyRecordsInARowThroughNoiseAndAGapResetsIt) {
    ServedSim sim({"--drop-heartbeat", "60", "--stray-heartbeat", "10:400,30:700"}, 120s);
    const std::string file = sim.file("kalmotesk.prom");
    Program watch(
        {KALMO_BIN, "-d", sim.path(), "--json", "watch", "-n", "62", "--prometheus", file}, 100s,
        {{"KALMOTESK_DEVICE", ""}});
    // The file as the 60th record left it, the only time cpm is known: the gap due a second
    // later makes it unknown again.
    ASSERT_TRUE(watch.waitForLines(60, 80000ms)) << watch.outputSoFar();
    const std::string sixtieth = "kalmotesk_records_total{serial=\"4b54201905a73c\"} 60\n";
    std::string known;
    for (const Clock::time_point until = Clock::now() + 900ms;
         (known = E2e::readFile(file)).find(sixtieth) == std::string::npos && Clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    Outcome o = watch.finish();
    ASSERT_EQ(o.status, 0) << o.err;
    // Every line has exactly its three keys, the time as UTC to the millisecond, counts as
    // integers or null.
    EXPECT_EQ(python("import json,sys,re\n"
                     "r=[json.loads(l) for l in sys.stdin]\n"
                     "cps=[x['cps'] for x in r]; cpm=[x['cpm'] for x in r]\n"
                     "t=re.compile(r'^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$')\n"
                     "count=lambda v: v is None or type(v) is int\n"
                     "bad=[x for x in r if sorted(x)!=['cpm','cps','time']\n"
                     "     or type(x['time']) is not str or not t.match(x['time'])\n"
                     "     or not count(x['cps']) or not count(x['cpm'])]\n"
                     "print(len(r), bad[:1], cps[:60]==[[2,1,0,3,0,0,1,0,0,0,0,0,0,0,0][n%15] for "
                     "n in range(60)],\n"
                     "      cpm[:59]==[None]*59, cpm[59]==sum(cps[:60]), cpm[59],\n"
                     "      cps[60], cpm[60], cps[61], cpm[61])\n",
                     o.out),
              "62 [] True True True 28 None None 1 None\n");
    // Two bursts of stray bytes, each one line error; record 59 counts 1 and record 61 counts 2.
    EXPECT_EQ(metricFamilies(known),
              "gauge kalmotesk_cps 4b54201905a73c 0.0\n"
              "gauge kalmotesk_cpm 4b54201905a73c 28.0\n"
              "gauge kalmotesk_last_record_timestamp_seconds 4b54201905a73c True\n"
              "counter kalmotesk_records_total 4b54201905a73c 60.0\n"
              "counter kalmotesk_missed_records_total 4b54201905a73c 0.0\n"
              "counter kalmotesk_line_errors_total 4b54201905a73c 2.0\n");
    EXPECT_EQ(metricFamilies(E2e::readFile(file)),
              "gauge kalmotesk_cps 4b54201905a73c 1.0\n"
              "gauge kalmotesk_cpm no sample\n"
              "gauge kalmotesk_last_record_timestamp_seconds 4b54201905a73c True\n"
              "counter kalmotesk_records_total 4b54201905a73c 61.0\n"
              "counter kalmotesk_missed_records_total 4b54201905a73c 1.0\n"
              "counter kalmotesk_line_errors_total 4b54201905a73c 2.0\n");
}

}  // namespace
