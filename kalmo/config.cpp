// config show and config set: the instrument's configuration memory.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "access.h"
#include "commands.h"
#include "output.h"

namespace Kalmo {

using namespace KalmoLab;

namespace {

// Shows or changes the instrument's configuration memory. For a change, the words are first parsed
// into a Change, so a malformed request ends in Refused before the device is touched. A dry run
// prints the parsed fields and stops there. Otherwise reach() supplies an Access, which does the
// reading or writing, and the text is emitted only once that call has returned.
struct Change {
    // Empty means the key was not given; 0 is accepted for both fields, so it cannot mark absence.
    std::optional<int> saveType;
    std::optional<std::uint32_t> address;
    bool dryRun = false;
};

Change parseChange(const Invocation& inv) {
    Change c;
    c.dryRun = inv.given("dry-run");
    std::vector<std::string> keys;
    for (const std::string& a : inv.words) {
        // Splits at the first '=' only: "save-type=cpm" gives "save-type" and "cpm", while a
        // second '=' would stay in the value.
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
            // Names are tried first; a negative result means the value is no known name.
            const int named = saveTypeNamed(value);
            if (named >= 0) {
                c.saveType = named;
            } else if (!value.empty() && value[0] >= '0' && value[0] <= '9') {
                // The leading digit keeps "", "-1" and misspelt names out of parseNumber, so they
                // get the message that lists the names. "0x2" passes and gives 2; "300" passes too
                // but exceeds the maximum of 255.
                c.saveType = static_cast<int>(parseNumber(value, "save-type", 255));
            } else {
                throw Refused{"save-type '" + value +
                              "' is not off, cps, cpm, cph or a number 0 to 255"};
            }
        } else {
            c.address = parseNumber(value, "data-save-address", 0xFFFFFF);
        }
    }
    // Reached with no words at all, as with --dry-run alone; planned() would otherwise return an
    // empty text.
    if (!c.saveType && !c.address) {
        throw Refused{"give at least one KEY=VALUE"};
    }
    return c;
}

int show(const Invocation& inv) {
    Image image;
    reach(inv)->configurationImage(image);
    if (inv.json) {
        // The address goes out in decimal because JSON has no hexadecimal numbers; the text form
        // below shows it in hex.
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

// What a dry run can say without asking the instrument: the fields as they would be set.
std::string planned(const Change& change) {
    std::string text;
    if (change.saveType) {
        text = "save data type " + saveTypeName(*change.saveType);
    }
    if (change.address) {
        // The comma appears only when a save type precedes, and the order is fixed whatever the
        // order of the words. The std::string is needed because two C strings cannot be added.
        text += std::string(text.empty() ? "" : ", ") + "data-save address " +
                hexAddress(*change.address);
    }
    return text;
}

int set(const Invocation& inv) {
    const Change change = parseChange(inv);
    // Returns before reach(), so a dry run works with no instrument attached, yet its arguments
    // have been checked in full.
    if (change.dryRun) {
        emit("would set " + planned(change) + " (dry run: nothing sent)\n");
        return kExit_Done;
    }
    // A Failure leaves as an exception before emit runs, so no result is printed for a change that
    // failed.
    emit(reach(inv)->changeConfiguration(change.saveType, change.address) + "\n");
    return kExit_Done;
}

}  // namespace

// It has no run function of its own: plain "config" runs the first subcommand, so show must stay
// ahead of set.
const CommandDefinition kConfig_Command{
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
back and compares the whole image; status 0 only when it equals what was meant. A write whose
acknowledgement is spoiled or missing is sent again, three times at most. When the new image cannot
be completed, the original is written back (erase, its 256 bytes, commit) and the status is 1. A
failure names the step and what it leaves on the instrument.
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
