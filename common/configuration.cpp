/*
 * Changes the save data type, the data-save address or both in an instrument's 256-byte
 * configuration image, by reading the whole image, patching a copy and writing all of it back. An
 * image counts as read only when two reads in a row agree, and the same test serves before the
 * change, after it and after a restore. A write that stops once its erase was sent leads to the
 * starting image being written back. A caller's HeldImage, if given, follows what the instrument
 * is last known to hold, and the outcome comes back as a sentence, returned on success and thrown
 * as a Failure otherwise.
 */
#include "configuration.h"

#include <cstdio>
#include <cstring>

namespace Kalmo {

using namespace KalmoLab;

int imageSaveType(const Image& image) {
    return image[eCfg_Save_Data_Type];
}

std::uint32_t imageAddress(const Image& image) {
    // The address lies high byte first in three bytes: 0x01 0x23 0x45 reads as 0x012345.
    // changeConfiguration stores it in the same order, so the two must change together.
    const unsigned char* a = image + eCfg_Data_Save_Address;
    return (static_cast<std::uint32_t>(a[0]) << 16) | (static_cast<std::uint32_t>(a[1]) << 8) |
           a[2];
}

namespace {

std::string hexByte(std::size_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(value));
    return text;
}

// Also used with the intended and the read-back image when they differ; if the differing bytes lie
// outside these two fields, both sides of each arrow read the same.
std::string describe(const Image& before, const Image& after) {
    return "save data type " + saveTypeName(imageSaveType(before)) + " -> " +
           saveTypeName(imageSaveType(after)) + ", data-save address " +
           hexAddress(imageAddress(before)) + " -> " + hexAddress(imageAddress(after));
}

std::string byteName(std::size_t address) {
    return "byte " + hexByte(address);
}

// What the write-back sent and had acknowledged, step by step.
std::string sent(const ImageWrite& w) {
    if (!w.eraseSent) {
        return "nothing was sent";
    }
    // Tested in the order the write proceeds (erase, bytes, commit), so the first step without an
    // acknowledgement decides the text.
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
        // `written` is a count, so it is also the address of the first byte not acknowledged: 16
        // gives "bytes 0x00 to 0x10 - 1", that is 0x0f, and the next write named is byte 0x10.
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

// Names the step a write stopped at, for Instrument::failure. It is meant for a write that was not
// committed: a finished one would also come out as "committing".
std::string step(const ImageWrite& w) {
    if (!w.erased) {
        return "erasing the configuration memory";
    }
    if (w.written < 256) {
        return "writing configuration " + byteName(w.written);
    }
    return "committing the configuration";
}

}  // namespace

// The image as the instrument holds it, from two reads in a row that agree: a reply can be
// wrong in a way no check of its own shows, and the image is what gets written back. Empty with
// the reason in `why` when that could not be had.
bool trustedImage(Instrument& s, Image& image, std::string& why) {
    Image last;
    bool haveLast = false;
    // The first read has nothing to be compared with, so kTries + 1 reads give kTries comparisons.
    // A read that fails outright ends the loop at once.
    for (int read = 0; read < kTries + 1; ++read) {
        if (!s.driver().readConfigurationImage(image)) {
            why = s.failure("reading the configuration");
            return false;
        }
        // Compared only with the read just before it: images A, B, A do not agree. When false is
        // returned, `image` may hold an unconfirmed read and must not be used.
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

namespace {

// A null `image` means the contents are unknown: `known` turns false but the old bytes stay in
// place, so `known` has to be checked before they are used.
void learnt(HeldImage* held, const Image* image) {
    if (held == nullptr) {
        return;
    }
    held->known = image != nullptr;
    if (image != nullptr) {
        std::memcpy(held->image, *image, sizeof held->image);
    }
}

// An erase that may have happened must not be the last word: the image the change started from
// is written back whole and committed. Says what that left.
std::string restore(Instrument& s, const Image& before, const Image& meant, HeldImage* held) {
    const ImageWrite r = s.driver().writeConfigurationImage(before);
    std::string text = r.committed ? "the original configuration was written back and committed"
                                   : "writing the original configuration back failed too (" +
                                         s.failure(step(r)) + "; " + sent(r) + ")";
    Image now;
    std::string why;
    const bool readBack = trustedImage(s, now, why);
    // What was read back is recorded, not what was sent, since an unacknowledged write may still
    // have taken effect.
    learnt(held, readBack ? &now : nullptr);
    if (!readBack) {
        return text + "; reading it back failed (" + why + "), so what it holds is unknown: run " +
               "'kalmo config' to check it";
    }
    // `before` and `meant` always differ here, because changeConfiguration returns early when they
    // are equal, so at most one of these two comparisons can match.
    if (std::memcmp(now, before, sizeof now) == 0) {
        text += r.committed ? " (read back and compared)"
                            : "; the instrument still reads back its previous configuration";
    } else if (std::memcmp(now, meant, sizeof now) == 0) {
        text += "; the instrument nevertheless reads back the new one";
    } else {
        text +=
            "; the instrument now reads back neither the old nor the new configuration: run "
            "'kalmo config' and set it again";
    }
    // Added even when the read-back matched the old image: without an acknowledged commit, that
    // match is not taken as proof that the memory was rewritten.
    if (!r.committed) {
        text +=
            "; its configuration memory may be left erased: set the configuration again "
            "once the line is sound";
    }
    return text;
}

}  // namespace

std::string changeConfiguration(Instrument& s, std::optional<int> saveType,
                                std::optional<std::uint32_t> address, HeldImage* held) {
    QuickKalmoTesk& t = s.driver();
    Image before;
    std::string why;
    if (!trustedImage(s, before, why)) {
        throw Failure{kExit_Failed, why + "; nothing was changed"};
    }
    learnt(held, &before);
    Image meant;
    std::memcpy(meant, before, sizeof meant);
    // A field not given keeps the byte that was read, as does every other byte of the image.
    if (saveType) {
        meant[eCfg_Save_Data_Type] = static_cast<unsigned char>(*saveType);
    }
    if (address) {
        const std::uint32_t a = *address;
        // Three bytes hold addresses up to 0xffffff; higher bits are dropped by the casts.
        meant[eCfg_Data_Save_Address] = static_cast<unsigned char>(a >> 16);
        meant[eCfg_Data_Save_Address + 1] = static_cast<unsigned char>(a >> 8);
        meant[eCfg_Data_Save_Address + 2] = static_cast<unsigned char>(a);
    }
    // Asking for the values already held ends here, which spares the instrument an erase and the
    // risk of losing its configuration midway.
    if (std::memcmp(before, meant, sizeof meant) == 0) {
        return "unchanged: " + describe(before, meant) + " (nothing written)";
    }

    const ImageWrite w = t.writeConfigurationImage(meant);
    if (!w.committed) {
        std::string message = s.failure(step(w)) + "; " + sent(w);
        if (!w.eraseSent) {
            // Unsent, the change left the instrument holding what it started from.
            learnt(held, &before);
            throw Failure{kExit_Failed, message +
                                            "; the instrument still holds its previous "
                                            "configuration"};
        }
        // Still a Failure when the restore succeeds, since the requested change was not made;
        // restore also brings `held` up to date.
        throw Failure{kExit_Failed, message + "; " + restore(s, before, meant, held)};
    }
    Image after;
    const bool readBack = trustedImage(s, after, why);
    // Done before either throw below, so `held` is right for a caller that catches the Failure:
    // unknown after a failed read-back, the actual bytes after a mismatch.
    learnt(held, readBack ? &after : nullptr);
    if (!readBack) {
        throw Failure{kExit_Failed,
                      "the configuration was written and committed, but reading it "
                      "back failed: " +
                          why + "; run 'kalmo config' to check it"};
    }
    // An acknowledged commit is not enough: the bytes read back must equal the intended ones. A
    // mismatch is reported without another write.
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
    return "changed " + describe(before, after) + " (read back and compared)";
}

}  // namespace Kalmo
