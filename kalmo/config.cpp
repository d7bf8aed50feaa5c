// config show and config set: the instrument's configuration memory.
#include <algorithm>
#include <cstdio>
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

Change parseChange(const Invocation& inv) {
    Change c;
    c.dryRun = inv.given("dry-run");
    std::vector<std::string> keys;
    for (const std::string& a : inv.words) {
        const std::size_t eq = a.find('=');
        if (eq == std::string::npos) {
            throw Refused{"'" + a + "' is not KEY=VALUE"};
        }
        const std::string key = a.substr(0, eq);
        const std::string value = a.substr(eq + 1);
        if (key != "save-type" && key != "data-save-address") {
            throw Refused{"unknown key '" + key + "' (save-type or data-save-address)"};
        }
        // Two values for one field would leave the one meant to the order of the words.
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            throw Refused{key + " is given twice; give each key once"};
        }
        keys.push_back(key);
        if (key == "save-type") {
            const int named = saveTypeNamed(value);
            if (named >= 0) {
                c.saveType = named;
            } else if (!value.empty() && value[0] >= '0' && value[0] <= '9') {
                c.saveType = static_cast<int>(parseNumber(value, "save-type", 255));
            } else {
                throw Refused{"save-type '" + value +
                              "' is not off, cps, cpm, cph or a number 0 to 255"};
            }
        } else {
            c.address = parseNumber(value, "data-save-address", 0xFFFFFF);
        }
    }
    if (!c.saveType && !c.address) {
        throw Refused{"give at least one KEY=VALUE"};
    }
    return c;
}

int show(const Invocation& inv) {
    Instrument s(chooseDevice(inv.device, inv.command));
    Image image;
    if (!s.driver().readConfigurationImage(image)) {
        throw Failure{kExit_Failed, s.failure("reading the configuration")};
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

// The image as the instrument holds it, from two reads in a row that agree: a reply can be
// wrong in a way no check of its own shows, and the image is what gets written back. Empty with
// the reason in `why` when that could not be had.
bool trustedImage(Instrument& s, Image& image, std::string& why) {
    Image last;
    bool haveLast = false;
    for (int read = 0; read < kTries + 1; ++read) {
        if (!s.driver().readConfigurationImage(image)) {
            why = s.failure("reading the configuration");
            return false;
        }
        if (haveLast && std::memcmp(last, image, sizeof image) == 0) {
            return true;
        }
        std::memcpy(last, image, sizeof last);
        haveLast = true;
    }
    why =
        "the line is noisy: reading the configuration failed: no two reads in a row gave the "
        "same image";
    return false;
}

std::string hexByte(std::size_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(value));
    return text;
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

std::string byteName(std::size_t address) {
    return "byte " + hexByte(address);
}

// What the write-back sent and had acknowledged, step by step.
std::string sent(const ImageWrite& w) {
    if (!w.eraseSent) {
        return "nothing was sent";
    }
    if (!w.erased) {
        return "the erase was sent but not acknowledged; nothing was written and no commit was "
               "sent";
    }
    std::string text = "the erase was acknowledged; ";
    if (w.written == 0) {
        text += "no byte was written";
    } else if (w.written == 256) {
        text += "all 256 bytes were written and acknowledged";
    } else {
        text += "bytes 0x00 to " + hexByte(w.written - 1) + " were written and acknowledged";
    }
    if (w.written < 256) {
        if (w.writeSent) {
            text += ", the write of " + byteName(w.written) + " was sent but not acknowledged";
        }
        return text + "; no commit was sent";
    }
    return text + (w.commitSent ? "; the commit was sent but not acknowledged"
                                : "; the commit was not sent");
}

std::string step(const ImageWrite& w) {
    if (!w.erased) {
        return "erasing the configuration memory";
    }
    if (w.written < 256) {
        return "writing configuration " + byteName(w.written);
    }
    return "committing the configuration";
}

int set(const Invocation& inv) {
    const Change change = parseChange(inv);
    if (change.dryRun) {
        emit("would set " + planned(change) + " (dry run: nothing sent)\n");
        return kExit_Done;
    }
    Instrument s(chooseDevice(inv.device, inv.command));
    QuickKalmoTesk& t = s.driver();
    Image before;
    std::string why;
    if (!trustedImage(s, before, why)) {
        throw Failure{kExit_Failed, why + "; nothing was changed"};
    }
    Image meant;
    std::memcpy(meant, before, sizeof meant);
    if (change.saveType) {
        meant[eCfg_Save_Data_Type] = static_cast<unsigned char>(*change.saveType);
    }
    if (change.address) {
        const std::uint32_t a = *change.address;
        meant[eCfg_Data_Save_Address] = static_cast<unsigned char>(a >> 16);
        meant[eCfg_Data_Save_Address + 1] = static_cast<unsigned char>(a >> 8);
        meant[eCfg_Data_Save_Address + 2] = static_cast<unsigned char>(a);
    }
    if (std::memcmp(before, meant, sizeof meant) == 0) {
        emit("unchanged: " + describe(before, meant) + " (nothing written)\n");
        return kExit_Done;
    }

    const ImageWrite w = t.writeConfigurationImage(meant);
    if (!w.committed) {
        std::string message = s.failure(step(w)) + "; " + sent(w);
        Image now;
        if (trustedImage(s, now, why)) {
            message += std::memcmp(now, before, sizeof now) == 0
                           ? "; the instrument still holds its previous configuration"
                           : (std::memcmp(now, meant, sizeof now) == 0
                                  ? "; the instrument nevertheless reads back the new one"
                                  : "; the instrument now reads back neither the old nor the new "
                                    "configuration: run 'kalmo config' and set it again");
        } else {
            message += "; reading it back failed too (" + why + "), so what it holds is unknown";
        }
        throw Failure{kExit_Failed, message};
    }
    Image after;
    if (!trustedImage(s, after, why)) {
        throw Failure{kExit_Failed,
                      "the configuration was written and committed, but reading it "
                      "back failed: " +
                          why + "; run 'kalmo config' to check it"};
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

const CommandSpec kConfig_Command{
    "config",
    "",
    "",
    "",
    "",
    {},
    {},
    true,
    true,
    nullptr,
    {
        {
            "show",
            "",
            "save data type, data-save address, the 256-byte image",
            "save data type, data-save address and the whole 256-byte image.\n",
            "Save data type, data-save address and the whole 256-byte image as a hex dump.\n",
            {},
            {},
            true,
            true,
            show,
            {},
        },
        {
            "set",
            "KEY=VALUE...",
            "change save-type and data-save-address",
            "reads the image, changes the fields, writes it back, reads it back and compares.\n"
            "  save-type=off|cps|cpm|cph|0-255\n"
            "  data-save-address=0-0xFFFFFF\n"
            "Each key is given once.\n",
            R"(Keys
.B save-type
(off, cps, cpm, cph or 0\-255) and
.B data-save-address
(0 to 0xFFFFFF), each given once. Reads the image, changes the fields, writes it back, reads it
back and compares the whole image; status 0 only when it equals what was meant. A failure names
the step and what it leaves on the instrument.
)",
            {{"dry-run", 0, nullptr, "show the fields as they would be set; send nothing",
              nullptr}},
            {{"save-type=", "off cps cpm cph"}, {"data-save-address=", nullptr}},
            false,
            true,
            set,
            {},
        },
    },
};

}  // namespace Kalmo
