// kalmotesk-sim's command line: running a program against the instrument, the log, the options.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Outcome {
    int status;
    std::string out;
};

// Runs a shell command line and returns its exit status and standard output.
Outcome run(const std::string& commandLine) {
    Outcome r{-1, ""};
    FILE* p = ::popen(commandLine.c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string sim() {
    return std::string("'") + KALMOTESK_SIM_BIN + "'";
}

std::string readFile(const std::string& name) {
    std::ifstream in(name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/kalmosim-cli-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0)
            ::close(fd);
        name_ = name;
    }
    ~TempFile() { ::unlink(name_.c_str()); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

TEST(SimCommandLine, ChildGetsTheDevicePathAsItsLastArgument) {
    const Outcome r = run(sim() + " -- sh -c 'test -c \"$0\" && echo \"$0\"'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("/dev/pts/", 0), 0u) << r.out;
}

TEST(SimCommandLine, ExitStatusIsTheChildsOwn) {
    EXPECT_EQ(run(sim() + " -- sh -c 'exit 7'").status, 7);
    EXPECT_EQ(run(sim() + " -- sh -c 'kill -TERM $$'").status, 128 + 15);
    EXPECT_EQ(run(sim() + " -- /nonexistent/program 2>/dev/null").status, 127);
}

TEST(SimCommandLine, ChildTalksToTheInstrumentWithTheChosenVersion) {
    const Outcome r = run(sim() +
                          " --version 'KalmoTesk 2.22' -- sh -c "
                          "'exec 3<>\"$0\"; printf \"<GETVER>>\" >&3; head -c 14 <&3'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "KalmoTesk 2.22");
}

TEST(SimCommandLine, LogIsCompleteWhenTheChildHasEnded) {
    TempFile log;
    const Outcome r =
        run(sim() + " --log " + log.name() +
            " -- sh -c 'printf \"<SETDATEMM\\003>><KEY\\002>><POWEROFF>>\" > \"$0\"'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(log.name()), "<SETDATEMM\\x03>>\n<KEY\\x02>>\n<POWEROFF>>\n");
}

TEST(SimCommandLine, FaultOptionsReachTheLine) {
    const Outcome r = run(sim() +
                          " --short GETVER:4 --extra GETVOLT:2 -- sh -c "
                          "'exec 3<>\"$0\"; printf \"<GETVER>>\" >&3; head -c 4 <&3; "
                          "printf \"<GETVOLT>>\" >&3; head -c 3 <&3 | od -An -tx1'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Kalm 2a 55 55\n");
}

TEST(SimCommandLine, HelpListsEveryOptionAndSucceeds) {
    const Outcome r = run(sim() + " --help");
    EXPECT_EQ(r.status, 0);
    for (const char* opt :
         {"--never-answer", "--silent-after", "--short", "--refuse-cfg-write-from", "--extra",
          "--gap", "--noisy", "--drop-heartbeat", "--hangup-after", "--version", "--pace", "--log",
          "--help"})
        EXPECT_NE(r.out.find(std::string("\n  ") + opt + " "), std::string::npos) << opt;
}

TEST(SimCommandLine, BadOptionsFailWithStatusTwoAndAHint) {
    for (const char* args :
         {"--bogus", "--silent-after", "--silent-after x", "--short NOSUCH:3", "--gap 5", "--"}) {
        const Outcome r = run(sim() + " " + args + " 2>&1");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.out.find("kalmotesk-sim --help"), std::string::npos) << args << ": " << r.out;
    }
}

}  // namespace
