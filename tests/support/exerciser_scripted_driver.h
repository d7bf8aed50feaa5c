// A driver double for the exerciser's walk: every operation the walk uses answers from a script and
// is recorded in an event log, so the walk runs without a line and its order can be read back.
#ifndef KALMOTESK_TESTS_EXERCISER_SCRIPTED_DRIVER_H
#define KALMOTESK_TESTS_EXERCISER_SCRIPTED_DRIVER_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KalmoTesk.h"

class ScriptedDriver : public KalmoLab::KalmoTesk {
public:
    explicit ScriptedDriver(std::vector<std::string>& eventLog) : events(eventLog) {}

    // The code a call leaves: key "getCPS#2" for the second call only, "getCPS" for every call.
    std::map<std::string, KalmoLab::tesk_error_t> failures;

    std::string version = "KalmoTesk 4.20";
    std::string serial = "0123456789abcd";
    std::uint16_t cpm = 1234;
    std::vector<std::uint16_t> cps = {8, 9, 10, 255, 0};
    float volts = 3.96f;
    std::vector<std::uint16_t> heartbeats = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
    std::uint32_t dataSaveAddress = 0xab1c;
    KalmoLab::saveDataType_t saveType = KalmoLab::eSave_CPS;
    // The n-th history read gets the n-th reply, zero-filled to the requested length.
    std::vector<std::vector<unsigned char>> historyReplies;

    KalmoLab::tesk_error_t getErrorCode() const override { return code; }
    std::string getErrorText(KalmoLab::tesk_error_t c) const override {
        return c == KalmoLab::eNo_Problem ? "" : "error " + std::to_string(c) + "\n";
    }

    void openUSB(std::string port) override { send("openUSB " + port); }
    void closeUSB() override { send("closeUSB"); }
    void clearUSB() override { send("clearUSB"); }

    std::string getVersion() override {
        send("getVersion");
        return version;
    }
    std::string getSerialNumber() override {
        send("getSerialNumber");
        return serial;
    }
    std::uint16_t getCPM() override {
        send("getCPM");
        return cpm;
    }
    std::uint16_t getCPS() override {
        int n = send("getCPS");
        return cps.at(static_cast<std::size_t>(n - 1));
    }
    float getBatteryVoltage() override {
        send("getBatteryVoltage");
        return volts;
    }

    unsigned char* getHistoryData(std::uint32_t address, std::uint32_t length) override {
        std::ostringstream call;
        call << "getHistoryData 0x" << std::hex << address << " " << std::dec << length;
        std::size_t n = static_cast<std::size_t>(send(call.str()));
        history.fill(0);
        if (n <= historyReplies.size()) {
            std::copy(historyReplies[n - 1].begin(), historyReplies[n - 1].end(), history.begin());
        }
        return history.data();
    }

    void turnOnCPS() override { send("turnOnCPS"); }
    void turnOffCPS() override { send("turnOffCPS"); }
    std::uint16_t getAutoCPS() override {
        int n = send("getAutoCPS");
        return heartbeats.at(static_cast<std::size_t>(n - 1));
    }
    void turnOffPower() override { send("turnOffPower"); }

    void getConfigurationData() override { send("getConfigurationData"); }
    // The image operations send nothing, so like the driver's they leave the code alone.
    KalmoLab::saveDataType_t getSaveDataType() override {
        events.push_back("getSaveDataType");
        return saveType;
    }
    void setSaveDataType(KalmoLab::saveDataType_t type) override {
        events.push_back("setSaveDataType " + std::to_string(static_cast<int>(type)));
        saveType = type;
    }
    std::uint32_t getDataSaveAddress() override {
        events.push_back("getDataSaveAddress");
        return dataSaveAddress;
    }
    void resetDataSaveAddress() override {
        events.push_back("resetDataSaveAddress");
        dataSaveAddress = 0x10;
    }
    void writeConfigurationData(KalmoLab::cfg_param_t, KalmoLab::cfg_bytecnt_t,
                                const unsigned char*) override {
        events.push_back("writeConfigurationData");
    }
    void eraseConfigurationData() override { send("eraseConfigurationData"); }
    void updateConfigurationData() override { send("updateConfigurationData"); }
    void loadConfigurationData() override { send("loadConfigurationData"); }

    void sendKey(KalmoLab::softkey_t key) override {
        send("sendKey " + std::to_string(static_cast<int>(key)));
    }
    void setDate(std::string date) override { send("setDate " + date); }
    void setTime(std::string time) override { send("setTime " + time); }

private:
    // Records an operation that talks to the instrument and gives it the scripted outcome;
    // returns how many times the operation has now been called.
    int send(const std::string& call) {
        events.push_back(call);
        const std::string name = call.substr(0, call.find(' '));
        const int n = ++calls[name];
        code = KalmoLab::eNo_Problem;
        auto once = failures.find(name + "#" + std::to_string(n));
        auto always = failures.find(name);
        if (once != failures.end()) {
            code = once->second;
        } else if (always != failures.end()) {
            code = always->second;
        }
        return n;
    }

    std::vector<std::string>& events;
    std::map<std::string, int> calls;
    KalmoLab::tesk_error_t code = KalmoLab::eNo_Problem;
    std::array<unsigned char, KalmoLab::kHistory_Data_Maxsize> history{};
};

#endif
