// config show and config set: the instrument's configuration memory.
#include <cstring>
#include <optional>

#include "commands.h"
#include "device.h"
#include "output.h"

namespace Kalmo {

using namespace KalmoLab;

namespace {

using Image = unsigned char[256];

int imageSaveType(const Image& image) {
    return image[eCfg_Save_Data_Type];
}

std::uint32_t imageAddress(const Image& image) {
    const unsigned char* a = image + eCfg_Data_Save_Address;
    return (static_cast<std::uint32_t>(a[0]) << 16) | (static_cast<std::uint32_t>(a[1]) << 8) |
           a[2];
}

struct Change {
    std::optional<int> saveType;
    std::optional<std::uint32_t> address;
    bool dryRun = false;
};

Change parseChange(const std::vector<std::string>& args) {
    Change c;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--dry-run") {
            c.dryRun = true;
            continue;
        }
        const std::size_t eq = a.find('=');
        if (eq == std::string::npos) {
            throw UsageError{"config set: '" + a + "' is not KEY=VALUE", "config"};
        }
        const std::string key = a.substr(0, eq);
        const std::string value = a.substr(eq + 1);
        if (key == "save-type") {
            const int named = saveTypeNamed(value);
            if (named >= 0) {
                c.saveType = named;
            } else if (!value.empty() && value[0] >= '0' && value[0] <= '9') {
                c.saveType = static_cast<int>(parseNumber(value, "save-type", 255, "config"));
            } else {
                throw UsageError{"config set: save-type '" + value +
                                     "' is not off, cps, cpm, cph or a number 0 to 255",
                                 "config"};
            }
        } else if (key == "data-save-address") {
            c.address = parseNumber(value, "data-save-address", 0xFFFFFF, "config");
        } else {
            throw UsageError{
                "config set: unknown key '" + key + "' (save-type or data-save-address)", "config"};
        }
    }
    if (!c.saveType && !c.address) {
        throw UsageError{"config set needs at least one KEY=VALUE", "config"};
    }
    return c;
}

int show(const Invocation& inv) {
    Session s(inv);
    Image image;
    if (!s.driver().readConfigurationImage(image)) {
        throw Failure{kExit_Failed,
                      "reading the configuration failed: " + errorWords(s.driver(), eGet_Cfg_Data)};
    }
    if (inv.json) {
        emit("{\"save_type\": " + saveTypeJson(imageSaveType(image)) +
             ", \"data_save_address\": " + std::to_string(imageAddress(image)) + ", \"image\": \"" +
             hexDigits(image, sizeof image) + "\"}\n");
    } else {
        emit("save data type:    " + saveTypeName(imageSaveType(image)) + "\n" +
             "data-save address: " + hexAddress(imageAddress(image)) + "\n" + "image:\n" +
             hexDump(image, sizeof image, 0));
    }
    return kExit_Done;
}

std::string describe(const Image& before, const Image& after) {
    return "save data type " + saveTypeName(imageSaveType(before)) + " -> " +
           saveTypeName(imageSaveType(after)) + ", data-save address " +
           hexAddress(imageAddress(before)) + " -> " + hexAddress(imageAddress(after));
}

// What a dry run can say without asking the instrument: the fields as they would be set.
std::string planned(const Change& change) {
    std::string text;
    if (change.saveType) {
        text = "save data type " + saveTypeName(*change.saveType);
    }
    if (change.address) {
        text += std::string(text.empty() ? "" : ", ") + "data-save address " +
                hexAddress(*change.address);
    }
    return text;
}

int set(const Invocation& inv, const Change& change) {
    if (inv.json) {
        throw UsageError{"config set has no JSON form; use 'kalmo --json config' afterwards",
                         "config"};
    }
    if (change.dryRun) {
        emit("would set " + planned(change) + " (dry run: nothing sent)\n");
        return kExit_Done;
    }
    Session s(inv);
    QuickKalmoTesk& t = s.driver();
    Image before;
    if (!t.readConfigurationImage(before)) {
        throw Failure{kExit_Failed, "reading the configuration failed: " +
                                        errorWords(t, eGet_Cfg_Data) + "; nothing was changed"};
    }
    Image meant;
    std::memcpy(meant, before, sizeof meant);
    if (change.saveType) {
        meant[eCfg_Save_Data_Type] = static_cast<unsigned char>(*change.saveType);
        t.setSaveDataType(static_cast<saveDataType_t>(*change.saveType));
    }
    if (change.address) {
        const std::uint32_t a = *change.address;
        meant[eCfg_Data_Save_Address] = static_cast<unsigned char>(a >> 16);
        meant[eCfg_Data_Save_Address + 1] = static_cast<unsigned char>(a >> 8);
        meant[eCfg_Data_Save_Address + 2] = static_cast<unsigned char>(a);
        // A byte at a time from the image already laid out: one byte has no host order.
        for (int i = 0; i < eCfg_Data_Save_Address_Size; ++i) {
            t.writeConfigurationData(static_cast<cfg_param_t>(eCfg_Data_Save_Address + i),
                                     static_cast<cfg_bytecnt_t>(1),
                                     meant + eCfg_Data_Save_Address + i);
        }
    }
    if (std::memcmp(before, meant, sizeof meant) == 0) {
        emit("unchanged: " + describe(before, meant) + " (nothing written)\n");
        return kExit_Done;
    }

    t.updateConfigurationData();
    const tesk_error_t written = t.getErrorCode();
    if (written != eNo_Problem) {
        std::string leaves;
        if (written == eErase_Cfg_Data || written == eWrite_Cfg_Data) {
            leaves = "no commit was sent";
        } else {
            leaves = "the erase and all 256 writes were acknowledged, the commit was not";
        }
        Image now;
        if (t.readConfigurationImage(now)) {
            leaves += std::memcmp(now, before, sizeof now) == 0
                          ? "; the instrument still holds its previous configuration"
                          : (std::memcmp(now, meant, sizeof now) == 0
                                 ? "; the instrument nevertheless reads back the new one"
                                 : "; the instrument now reads back neither the old nor the new "
                                   "configuration: run 'kalmo config' and set it again");
        } else {
            leaves += "; reading it back failed too, so what it holds is unknown";
        }
        throw Failure{kExit_Failed, "writing the configuration failed: " + errorWords(t, written) +
                                        "; " + leaves};
    }
    Image after;
    if (!t.readConfigurationImage(after)) {
        throw Failure{kExit_Failed,
                      "the configuration was written and committed, but reading it back failed: " +
                          errorWords(t, eGet_Cfg_Data) + "; run 'kalmo config' to check it"};
    }
    if (std::memcmp(after, meant, sizeof after) != 0) {
        std::size_t differ = 0;
        for (std::size_t i = 0; i < sizeof after; ++i) {
            differ += after[i] != meant[i];
        }
        throw Failure{kExit_Failed,
                      "the configuration read back differs from what was written in " +
                          std::to_string(differ) + " of 256 bytes (" + describe(meant, after) +
                          " instead)"};
    }
    emit("changed " + describe(before, after) + " (read back and compared)\n");
    return kExit_Done;
}

}  // namespace

int runConfig(const Invocation& inv) {
    const std::vector<std::string>& args = inv.args;
    if (args.empty() || args[0] == "show") {
        if (args.size() > 1) {
            throw UsageError{"config show takes no arguments, not '" + args[1] + "'", "config"};
        }
        return show(inv);
    }
    if (args[0] == "set") {
        return set(inv, parseChange(args));
    }
    throw UsageError{"config: unknown subcommand '" + args[0] + "' (show or set)", "config"};
}

}  // namespace Kalmo
