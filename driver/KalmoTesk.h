// KalmoTesk: driver for a Kalmo Tesk counting instrument on a USB serial line.
//
// One object drives one instrument. Its lifecycle:
//   KalmoTesk t;                 // nothing opened yet
//   t.openUSB("/dev/ttyUSB0");   // configure the line, read the version and the configuration
//   if (t.getErrorCode() == KalmoLab::eNo_Problem) { ... operations ... }
//   t.closeUSB();
//
// Error model: no operation throws. Every operation records its outcome in the object's error code
// and returns its value directly (zero, empty or a placeholder on failure). Read getErrorCode()
// after each call whose outcome matters and turn it into words with getErrorText(). Sending a
// command resets the code, so it describes the exchange that failed since the last command went
// out.
//
// Wire: 57600 baud, 8N1, raw. A command is "<", a name, raw parameter bytes and ">>"; a reply is a
// fixed number of raw bytes. Every read asks for one byte and gives up after 0.5 s, so an idle
// line costs 0.5 s per exchange (the drain) and every missing reply byte another 0.5 s.
//
// Every public operation is virtual and operations call each other through the object, so a derived
// class that replaces one (clearUSB, getVersion, ...) changes every operation that uses it.
#ifndef KALMOLAB_KALMOTESK_H
#define KALMOLAB_KALMOTESK_H

#include <cstdint>
#include <string>

namespace KalmoLab {

// Largest history block one read returns, and the size of the instrument's history memory.
const std::uint32_t kHistory_Data_Maxsize = 4096;
const std::uint32_t kHistory_Addr_Maxsize = 65536;

// Outcome of the last operation; getErrorText() gives each its words.
enum tesk_error_t : std::int32_t {
    eNo_Problem = 0,
    eUSB_Open_Failed = 1,
    eOlder_Firmware = 2,
    eGet_Version = 3,
    eGet_Serial_Number = 4,
    eGet_CPM = 5,
    eGet_CPS = 6,
    eGet_Auto_CPS = 7,
    eGet_Cfg_Data = 8,
    eErase_Cfg_Data = 9,
    eUpdate_Cfg_Data = 10,
    eWrite_Cfg_Data = 11,
    eClear_USB = 12,
    eGet_Battery_Voltage = 13,
    eGet_History_Data = 14,
    eHistory_Length_Exceeded = 15,
    eHistory_Address_Exceeded = 16,
    eHistory_Span_Exceeded = 17,
    eSet_Year = 18,
    eSet_Month = 19,
    eSet_Day = 20,
    eSet_Hour = 21,
    eSet_Minute = 22,
    eSet_Second = 23
};

// What the instrument logs into its history memory (configuration byte 32). The driver stores and
// returns the byte as it is; any value the instrument knows may be passed (the fixed underlying
// type makes every byte a valid value).
enum saveDataType_t : int { eSave_Off = 0, eSave_CPS = 1, eSave_CPM = 2, eSave_CPH = 3 };

// Byte offset of a parameter in the 256-byte configuration image.
enum cfg_param_t : int { eCfg_Save_Data_Type = 32, eCfg_Data_Save_Address = 38 };

// Byte count of a parameter in the configuration image.
enum cfg_bytecnt_t : int { eCfg_Save_Data_Type_Size = 1, eCfg_Data_Save_Address_Size = 3 };

// Soft-key code sent by sendKey(); any byte value may be passed.
enum softkey_t : int { eKey_0 = 0, eKey_1 = 1, eKey_2 = 2, eKey_3 = 3 };

class KalmoTesk {
public:
    KalmoTesk();
    KalmoTesk(const KalmoTesk&) = delete;
    KalmoTesk& operator=(const KalmoTesk&) = delete;

    // ---- connection ----
    // Closes a port that is still open.
    virtual ~KalmoTesk();
    // Prints the path, opens and configures the line, reads the version and the configuration.
    // Fails with eUSB_Open_Failed (also for a path that is not a terminal, refused unwritten),
    // eGet_Version or eGet_Cfg_Data; leaves eOlder_Firmware when all went well but the firmware
    // is older than 2.23.
    virtual void openUSB(std::string port);
    // Closes the line if it is open; safe to call twice.
    virtual void closeUSB();
    // Discards up to ten waiting bytes; eClear_USB when the line does not go quiet.
    virtual void clearUSB();

    // ---- errors ----
    virtual tesk_error_t getErrorCode() const;
    // The words for a code, each line ending in a newline; empty for eNo_Problem and unknown codes.
    virtual std::string getErrorText(tesk_error_t code) const;

    // ---- identity and readings ----
    // "<GETVER>>": 14 characters; "invalidinvalid" and eGet_Version when the reply is short.
    virtual std::string getVersion();
    // "<GETSERIAL>>": 14 lower-case hex digits; "" and eGet_Serial_Number on failure.
    virtual std::string getSerialNumber();
    // "<GETCPM>>": counts per minute (14 bits); 0 and eGet_CPM on failure.
    virtual std::uint16_t getCPM();
    // "<GETCPS>>": counts per second (14 bits); 0 and eGet_CPS on failure.
    virtual std::uint16_t getCPS();
    // "<GETVOLT>>": volts; 0.0 and eGet_Battery_Voltage on failure.
    virtual float getBatteryVoltage();

    // ---- history ----
    // "<SPIR" address(3) length(2) ">>": up to 4096 bytes into the driver's buffer, zero-filled
    // beyond what arrived. Returns that buffer, valid until the next call. Out-of-range requests
    // are refused unsent (codes 15 to 17); a short reply gives eGet_History_Data.
    virtual unsigned char* getHistoryData(std::uint32_t address, std::uint32_t length);

    // ---- heartbeat ----
    // "<HEARTBEAT1>>": the instrument then sends a count record every second.
    virtual void turnOnCPS();
    // "<HEARTBEAT0>>", then drains; eClear_USB when records keep coming.
    virtual void turnOffCPS();
    // Reads the next record from the stream (nothing sent); 0 and eGet_Auto_CPS when none came.
    virtual std::uint16_t getAutoCPS();

    // ---- power ----
    // "<POWEROFF>>": the instrument switches itself off; the port stays open.
    virtual void turnOffPower();

    // ---- configuration ----
    // "<GETCFG>>": 256 bytes into the image; eGet_Cfg_Data when short (what arrived is kept).
    virtual void getConfigurationData();
    // Image byte 32.
    virtual saveDataType_t getSaveDataType();
    // Image only: byte 32 = low 8 bits of type.
    virtual void setSaveDataType(saveDataType_t type);
    // Image bytes 38..40, most significant first.
    virtual std::uint32_t getDataSaveAddress();
    // Image only: data-save address = 0x10.
    virtual void resetDataSaveAddress();
    // Image only: bytecnt bytes of a host-order value at src, stored most significant byte first.
    virtual void writeConfigurationData(cfg_param_t param, cfg_bytecnt_t bytecnt,
                                        const unsigned char* src);
    // "<ECFG>>"; eErase_Cfg_Data when not acknowledged.
    virtual void eraseConfigurationData();
    // Erase, load all 256 bytes, commit ("<CFGUPDATE>>"). Leaves the code of the first step
    // that failed; a failed write stops the load and the commit is not sent.
    virtual void updateConfigurationData();

    // ---- keys and clock ----
    // "<KEY" key ">>"; no reply.
    virtual void sendKey(softkey_t key);
    // MMDDYY: three "<SETDATExx" n ">>" commands; the first unacknowledged field's code.
    virtual void setDate(std::string date);
    // HHMMSS: three "<SETTIMExx" n ">>" commands; the first unacknowledged field's code.
    virtual void setTime(std::string time);
    // 256 "<WCFG" address data ">>" commands; eWrite_Cfg_Data and stop at the first unacknowledged.
    virtual void loadConfigurationData();

    // The system error (errno) of the last open that failed (ENOTTY for a path that is not a
    // terminal), 0 when it succeeded.
    int getOpenErrno() const;

protected:
    // Drain, send cmd unless empty, read length bytes into reply unless length is 0.
    void communicate(std::string cmd, char* reply, std::uint32_t length);
    // Resets the error code and readOK, then writes cmd in one write.
    void sendCmd(std::string cmd);
    // Makes exactly length one-byte read attempts; readOK false when fewer bytes arrived.
    void readCmdReturn(char* reply, std::uint32_t length);
    bool isBigEndian();
    // The open line's descriptor, -1 when closed: lets a derived class wait on the line itself.
    int lineDescriptor() const;

private:
    struct ClockField;
    void setClock(const ClockField* fields, const std::string& text);
    std::uint16_t readCount(const std::string& command, tesk_error_t failure);

    std::string usbPort;
    int usbFd;
    tesk_error_t errorCode;
    bool readOK;
    bool cpsOn;
    bool bigEndian;
    float firmwareVersion;
    unsigned char* historyData;
    unsigned char cfgData[256];
    int openErrno;
};

}  // namespace KalmoLab

#endif
