#include "KalmoTesk.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>

// Lowest firmware version that understands every command of this driver.
static const float kNew_Firmware = 2.23f;
// Size of the instrument's configuration memory.
static const std::uint32_t kNVMSize = 256;

// Line settings, rebuilt completely by every openUSB.
static struct termios settings;

// Every command the driver sends. A frame is "<", the name, raw parameter bytes, then ">>";
// the reply is a fixed number of raw bytes with no framing.
static const std::string get_serial_cmd = "<GETSERIAL>>";     // reply: 7 bytes of serial number
static const std::string get_version_cmd = "<GETVER>>";       // reply: 14 characters
static const std::string get_voltage_cmd = "<GETVOLT>>";      // reply: 1 signed byte, tenths of V
static const std::string get_cpm_cmd = "<GETCPM>>";           // reply: 2 bytes, 14-bit count
static const std::string get_cps_cmd = "<GETCPS>>";           // reply: 2 bytes, 14-bit count
static const std::string get_cfg_cmd = "<GETCFG>>";           // reply: the 256-byte image
static const std::string erase_cfg_cmd = "<ECFG>>";           // reply: 1 acknowledgement byte
static const std::string update_cfg_cmd = "<CFGUPDATE>>";     // reply: 1 acknowledgement byte
static const std::string turn_on_cps_cmd = "<HEARTBEAT1>>";   // no reply; a record every second
static const std::string turn_off_cps_cmd = "<HEARTBEAT0>>";  // no reply; the records stop
static const std::string turn_off_pwr_cmd = "<POWEROFF>>";    // no reply
// Commands with parameters: the head below, the parameter bytes, then kFrame_End.
static const std::string write_cfg_cmd = "<WCFG";        // address (1), data (1); reply: 1 ack byte
static const std::string key_cmd = "<KEY";               // key code (1); no reply
static const std::string set_month_cmd = "<SETDATEMM";   // month (1); reply: 1 ack byte
static const std::string set_day_cmd = "<SETDATEDD";     // day (1); reply: 1 ack byte
static const std::string set_year_cmd = "<SETDATEYY";    // year in the century (1); 1 ack byte
static const std::string set_hour_cmd = "<SETTIMEHH";    // hour (1); reply: 1 ack byte
static const std::string set_minute_cmd = "<SETTIMEMM";  // minute (1); reply: 1 ack byte
static const std::string set_second_cmd = "<SETTIMESS";  // second (1); reply: 1 ack byte
// address (3 bytes) and length (2 bytes), most significant first; reply: length bytes
static const std::string history_cmd = "<SPIR";
static const std::string kFrame_End = ">>";

namespace KalmoLab {

namespace {

// A count record keeps 14 bits: the top two bits of the first byte are not part of the count.
std::uint16_t decodeCount(const char* record) {
    const unsigned hi = static_cast<unsigned char>(record[0]) & 0x3F;
    const unsigned lo = static_cast<unsigned char>(record[1]);
    return static_cast<std::uint16_t>((hi << 8) | lo);
}

// A field of a date or time text: formatted extraction, 0 when no digit is found.
std::uint16_t parseField(const std::string& text, std::size_t pos) {
    std::uint16_t value = 0;
    std::stringstream field;
    field.imbue(std::locale::classic());
    field << text.substr(pos, 2);
    field >> value;
    return value;
}

}  // namespace

KalmoTesk::KalmoTesk()
    : usbFd(-1),
      errorCode(eNo_Problem),
      readOK(true),
      cpsOn(false),
      bigEndian(false),
      firmwareVersion(0.0f),
      historyData(new unsigned char[kHistory_Data_Maxsize]()),
      cfgData(),
      openErrno(0) {
    bigEndian = isBigEndian();
}

KalmoTesk::~KalmoTesk() {
    if (usbFd >= 0) {
        close(usbFd);
    }
    delete[] historyData;
}

// ---- connection ----

void KalmoTesk::openUSB(std::string port) {
    usbPort = port;
    std::cout << usbPort << std::endl;

    // Reopening must not leak the descriptor of the line we had.
    KalmoTesk::closeUSB();
    // O_NOCTTY: the instrument's line must never become our controlling terminal, or unplugging
    // the adapter would send us SIGHUP.
    usbFd = open(port.c_str(), O_RDWR | O_NOCTTY);
    if (usbFd == -1) {
        openErrno = errno;
        errorCode = eUSB_Open_Failed;
        return;
    }
    // A regular file or /dev/zero opens too; refuse it before a command is written into it.
    if (!isatty(usbFd)) {
        openErrno = errno;
        close(usbFd);
        usbFd = -1;
        errorCode = eUSB_Open_Failed;
        return;
    }
    openErrno = 0;
    errorCode = eNo_Problem;
    fcntl(usbFd, F_SETFL, 0);

    std::memset(&settings, 0, sizeof settings);
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VTIME] = 5;
    settings.c_cc[VMIN] = 0;
    cfsetispeed(&settings, B57600);
    cfsetospeed(&settings, B57600);
    tcsetattr(usbFd, TCSANOW, &settings);

    const std::string version = getVersion();
    if (!readOK) {
        return;
    }
    // The instrument writes its version with a decimal point, whatever the program's locale.
    std::stringstream number;
    number.imbue(std::locale::classic());
    if (version.size() > 10) {
        number << version.substr(10, 4);
    }
    number >> firmwareVersion;
    const bool olderFirmware = firmwareVersion < kNew_Firmware;

    getConfigurationData();
    // The configuration read resets the code, so the firmware warning is given once it is known
    // that nothing worse happened.
    if (olderFirmware && errorCode == eNo_Problem) {
        errorCode = eOlder_Firmware;
    }
}

void KalmoTesk::closeUSB() {
    if (usbFd >= 0) {
        close(usbFd);
        usbFd = -1;
    }
}

void KalmoTesk::clearUSB() {
    char byte;
    ssize_t result = 0;
    for (int i = 0; i < 10; ++i) {
        result = read(usbFd, &byte, 1);
        if (result == 0) {
            break;
        }
    }
    if (result != 0) {
        errorCode = eClear_USB;
    }
}

int KalmoTesk::getOpenErrno() const {
    return openErrno;
}

// ---- errors ----

tesk_error_t KalmoTesk::getErrorCode() const {
    return errorCode;
}

std::string KalmoTesk::getErrorText(tesk_error_t code) const {
    // The limits are plain decimal numbers, whatever the program's locale.
    std::stringstream text;
    text.imbue(std::locale::classic());
    switch (code) {
        case eUSB_Open_Failed:
            text << "The USB port did not open successfully." << '\n';
            break;
        case eOlder_Firmware:
            text << "Your Kalmo Tesk has older firmware." << '\n'
                 << "Some commands may not work." << '\n';
            break;
        case eGet_Version:
            text << "The command to read the version number of the firmware "
                 << "failed." << '\n';
            break;
        case eGet_Serial_Number:
            text << "The command to read the serial number failed." << '\n';
            break;
        case eGet_CPM:
            text << "The command to read the counts per minute failed." << '\n';
            break;
        case eGet_CPS:
            text << "The command to read the counts per second failed." << '\n';
            break;
        case eGet_Auto_CPS:
            text << "The command to read auto counts per second failed." << '\n';
            break;
        case eGet_Cfg_Data:
            text << "The command to get configuration data failed." << '\n';
            break;
        case eErase_Cfg_Data:
            text << "The command to erase configuration data failed." << '\n';
            break;
        case eUpdate_Cfg_Data:
            text << "The command to update configuration data failed." << '\n';
            break;
        case eWrite_Cfg_Data:
            text << "The command to write configuration data failed." << '\n';
            break;
        case eClear_USB:
            text << "Failed to clear USB input buffer. You should power "
                 << "cycle Kalmo Tesk." << '\n';
            break;
        case eGet_Battery_Voltage:
            text << "The command to read the battery voltage failed." << '\n';
            break;
        case eGet_History_Data:
            text << "The command to read the history data failed." << '\n';
            break;
        case eHistory_Length_Exceeded:
            text << "The requested data length of the history command cannot "
                 << "exceed " << std::dec << kHistory_Data_Maxsize << " bytes." << '\n';
            break;
        case eHistory_Address_Exceeded:
            text << "The address of the history command cannot exceed " << std::dec
                 << kHistory_Addr_Maxsize << " bytes." << '\n';
            break;
        case eHistory_Span_Exceeded:
            text << "The history data length added to the address cannot exceed " << std::dec
                 << kHistory_Addr_Maxsize << " bytes." << '\n';
            break;
        case eSet_Year:
            text << "The set year command failed." << '\n';
            break;
        case eSet_Month:
            text << "The set month command failed." << '\n';
            break;
        case eSet_Day:
            text << "The set day command failed." << '\n';
            break;
        case eSet_Hour:
            text << "The set hour command failed." << '\n';
            break;
        case eSet_Minute:
            text << "The set minute command failed." << '\n';
            break;
        case eSet_Second:
            text << "The set second command failed." << '\n';
            break;
        case eNo_Problem:
        default:
            break;
    }
    return text.str();
}

// ---- identity and readings ----

std::string KalmoTesk::getVersion() {
    char buffer[14];
    communicate(get_version_cmd, buffer, sizeof buffer);
    if (!readOK) {
        std::memcpy(buffer, "invalidinvalid", sizeof buffer);
        errorCode = eGet_Version;
    }
    return std::string(buffer, sizeof buffer);
}

std::string KalmoTesk::getSerialNumber() {
    char buffer[7];
    communicate(get_serial_cmd, buffer, sizeof buffer);
    if (!readOK) {
        errorCode = eGet_Serial_Number;
        return std::string();
    }
    static const char digits[] = "0123456789abcdef";
    std::stringstream serial;
    for (char c : buffer) {
        const unsigned byte = static_cast<unsigned char>(c);
        serial << digits[byte >> 4] << digits[byte & 0x0F];
    }
    return serial.str();
}

std::uint16_t KalmoTesk::getCPM() {
    return readCount(get_cpm_cmd, eGet_CPM);
}

std::uint16_t KalmoTesk::getCPS() {
    return readCount(get_cps_cmd, eGet_CPS);
}

std::uint16_t KalmoTesk::readCount(const std::string& command, tesk_error_t failure) {
    std::uint16_t result = 0;
    char buffer[2];
    communicate(command, buffer, sizeof buffer);
    if (readOK) {
        result = decodeCount(buffer);
    } else {
        errorCode = failure;
    }
    return result;
}

float KalmoTesk::getBatteryVoltage() {
    float result = 0.0f;
    char buffer[1];
    communicate(get_voltage_cmd, buffer, sizeof buffer);
    if (readOK) {
        result = static_cast<float>(static_cast<std::int8_t>(buffer[0])) / 10.0f;
    } else {
        errorCode = eGet_Battery_Voltage;
    }
    return result;
}

// ---- history ----

unsigned char* KalmoTesk::getHistoryData(std::uint32_t address, std::uint32_t length) {
    std::memset(historyData, 0, kHistory_Data_Maxsize);
    errorCode = eNo_Problem;

    if (length > kHistory_Data_Maxsize) {
        errorCode = eHistory_Length_Exceeded;
    }
    if (address > kHistory_Addr_Maxsize) {
        errorCode = eHistory_Address_Exceeded;
    }
    if (static_cast<std::uint32_t>(address + length) > kHistory_Addr_Maxsize) {
        errorCode = eHistory_Span_Exceeded;
    }
    if (errorCode != eNo_Problem) {
        return historyData;
    }

    std::string command = history_cmd;
    command += static_cast<char>((address >> 16) & 0xFF);
    command += static_cast<char>((address >> 8) & 0xFF);
    command += static_cast<char>(address & 0xFF);
    command += static_cast<char>((length >> 8) & 0xFF);
    command += static_cast<char>(length & 0xFF);
    command += kFrame_End;

    communicate(command, reinterpret_cast<char*>(historyData), length);
    if (!readOK) {
        errorCode = eGet_History_Data;
    }
    return historyData;
}

// ---- heartbeat ----

void KalmoTesk::turnOnCPS() {
    sendCmd(turn_on_cps_cmd);
    cpsOn = true;
}

void KalmoTesk::turnOffCPS() {
    sendCmd(turn_off_cps_cmd);
    cpsOn = false;
    // Records already on their way must not be taken for the reply of the next command.
    clearUSB();
}

std::uint16_t KalmoTesk::getAutoCPS() {
    // Nothing is sent, so nothing else would clear the outcome of the previous read.
    errorCode = eNo_Problem;
    std::uint16_t result = 0;
    char buffer[2];
    readCmdReturn(buffer, sizeof buffer);
    if (readOK) {
        result = decodeCount(buffer);
    } else {
        errorCode = eGet_Auto_CPS;
    }
    return result;
}

// ---- power ----

void KalmoTesk::turnOffPower() {
    sendCmd(turn_off_pwr_cmd);
}

// ---- configuration ----

void KalmoTesk::getConfigurationData() {
    communicate(get_cfg_cmd, reinterpret_cast<char*>(cfgData), kNVMSize);
    if (!readOK) {
        errorCode = eGet_Cfg_Data;
    }
}

saveDataType_t KalmoTesk::getSaveDataType() {
    return static_cast<saveDataType_t>(cfgData[eCfg_Save_Data_Type]);
}

void KalmoTesk::setSaveDataType(saveDataType_t type) {
    const unsigned char byte = static_cast<unsigned char>(type & 0xFF);
    writeConfigurationData(eCfg_Save_Data_Type, eCfg_Save_Data_Type_Size, &byte);
}

std::uint32_t KalmoTesk::getDataSaveAddress() {
    return (static_cast<std::uint32_t>(cfgData[eCfg_Data_Save_Address]) << 16) |
           (static_cast<std::uint32_t>(cfgData[eCfg_Data_Save_Address + 1]) << 8) |
           static_cast<std::uint32_t>(cfgData[eCfg_Data_Save_Address + 2]);
}

void KalmoTesk::resetDataSaveAddress() {
    // The three low-order bytes of 16, laid out in host order as writeConfigurationData expects.
    const std::uint32_t value = 0x10;
    unsigned char bytes[3];
    if (bigEndian) {
        bytes[0] = 0x00;
        bytes[1] = 0x00;
        bytes[2] = static_cast<unsigned char>(value);
    } else {
        bytes[0] = static_cast<unsigned char>(value);
        bytes[1] = 0x00;
        bytes[2] = 0x00;
    }
    writeConfigurationData(eCfg_Data_Save_Address, eCfg_Data_Save_Address_Size, bytes);
}

void KalmoTesk::writeConfigurationData(cfg_param_t param, cfg_bytecnt_t bytecnt,
                                       const unsigned char* src) {
    const unsigned offset = static_cast<unsigned>(param) & 0xFF;
    const int count = static_cast<int>(bytecnt);
    for (int i = 0; i < count; ++i) {
        const unsigned target = offset + static_cast<unsigned>(i);
        if (target >= kNVMSize) {
            break;
        }
        cfgData[target] = bigEndian ? src[i] : src[count - 1 - i];
    }
}

void KalmoTesk::eraseConfigurationData() {
    char ack[1];
    communicate(erase_cfg_cmd, ack, sizeof ack);
    if (!readOK) {
        errorCode = eErase_Cfg_Data;
    }
}

void KalmoTesk::loadConfigurationData() {
    char ack[1];
    for (std::uint32_t address = 0; address < kNVMSize; ++address) {
        std::string command = write_cfg_cmd;
        command += static_cast<char>(address);
        command += static_cast<char>(cfgData[address]);
        command += kFrame_End;
        communicate(command, ack, sizeof ack);
        if (!readOK) {
            errorCode = eWrite_Cfg_Data;
            return;
        }
    }
}

void KalmoTesk::updateConfigurationData() {
    eraseConfigurationData();
    // Every send resets the code, so the first failure is kept aside.
    const tesk_error_t eraseResult = getErrorCode();

    loadConfigurationData();
    if (getErrorCode() != eNo_Problem) {
        // A partly written memory must not be adopted: no commit.
        if (eraseResult != eNo_Problem) {
            errorCode = eraseResult;
        }
        return;
    }

    char ack[1];
    communicate(update_cfg_cmd, ack, sizeof ack);
    if (eraseResult != eNo_Problem) {
        errorCode = eraseResult;
    } else if (!readOK) {
        errorCode = eUpdate_Cfg_Data;
    }
}

// ---- keys and clock ----

void KalmoTesk::sendKey(softkey_t key) {
    std::string command = key_cmd;
    command += static_cast<char>(static_cast<unsigned>(key) & 0xFF);
    command += kFrame_End;
    communicate(command, nullptr, 0);
}

struct KalmoTesk::ClockField {
    const std::string& command;
    tesk_error_t failure;
};

void KalmoTesk::setDate(std::string date) {
    static const ClockField fields[3] = {
        {set_month_cmd, eSet_Month}, {set_day_cmd, eSet_Day}, {set_year_cmd, eSet_Year}};
    setClock(fields, date);
}

void KalmoTesk::setTime(std::string time) {
    static const ClockField fields[3] = {
        {set_hour_cmd, eSet_Hour}, {set_minute_cmd, eSet_Minute}, {set_second_cmd, eSet_Second}};
    setClock(fields, time);
}

void KalmoTesk::setClock(const ClockField* fields, const std::string& text) {
    if (text.size() < 6) {
        // Refused unsent: the code names the first field the text does not hold.
        errorCode = fields[text.size() / 2].failure;
        return;
    }
    // All three fields go out even after a failure; the first unacknowledged one is reported.
    tesk_error_t firstFailure = eNo_Problem;
    for (std::size_t field = 0; field < 3; ++field) {
        std::string command = fields[field].command;
        command += static_cast<char>(parseField(text, 2 * field) & 0xFF);
        command += kFrame_End;
        char ack[1];
        communicate(command, ack, sizeof ack);
        if (!readOK && firstFailure == eNo_Problem) {
            firstFailure = fields[field].failure;
        }
    }
    errorCode = firstFailure;
}

// ---- the exchange ----

void KalmoTesk::communicate(std::string cmd, char* reply, std::uint32_t length) {
    // Bytes left over from an earlier exchange would be taken for this command's reply.
    clearUSB();
    if (!cmd.empty()) {
        sendCmd(cmd);
    }
    if (length != 0) {
        readCmdReturn(reply, length);
    }
}

void KalmoTesk::sendCmd(std::string cmd) {
    errorCode = eNo_Problem;
    readOK = true;
    ssize_t written = write(usbFd, cmd.data(), cmd.size());
    (void)written;
}

void KalmoTesk::readCmdReturn(char* reply, std::uint32_t length) {
    readOK = true;
    std::uint32_t got = 0;
    // Attempts, not bytes, are counted: a reply that pauses for a whole timeout is short.
    for (std::uint32_t attempt = 0; attempt < length && got < length; ++attempt) {
        if (read(usbFd, reply + got, 1) == 1) {
            ++got;
        }
    }
    if (got < length) {
        readOK = false;
    }
}

int KalmoTesk::lineDescriptor() const {
    return usbFd;
}

bool KalmoTesk::isBigEndian() {
    const std::uint32_t probe = 0xFF;
    return *reinterpret_cast<const unsigned char*>(&probe) == 0;
}

}  // namespace KalmoLab
