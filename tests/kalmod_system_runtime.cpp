// The runtime files of kalmods that systemd started, as kalmo reads them: real files, owners and
// modes in a temporary directory standing in for /run/kalmod ($KALMO_SERVICE_RUNTIME_DIR). Other
// owners need root to give; without it the cases are skipped, saying so.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "runtime_file.h"
#include "test_support.h"

namespace {

using TestSupport::Named;
using TestSupport::RowName;

// No real uid: own() swaps it for getuid(), so it is 0 when the test runs as root, the one case in
// which other owners can normally be given. The constants are int rather than the unsigned uid_t
// so that -1 stays apart from real ids.
constexpr int kMine = -1;        // the test's own uid
// This number and the next also stand as text in the notes the rows expect, such as "neither root
// nor uid 61234"; change them together.
constexpr int kService = 61234;  // as a dynamic user of systemd's
constexpr int kStranger = 61235;

// One directory tree and what reading it must give. The modes and owners run from the outside in:
// the runtime directory, the instance directory below it, then the file. Rows fill the fields by
// position, with the name in its own braces for the base, so a field added or moved here shifts
// the values in every row.
struct TrustRow : Named {
    mode_t rootMode;
    int rootUid;
    mode_t instanceMode;
    int instanceUid;
    mode_t fileMode;
    int fileUid;
    // The contents then go to a file outside the runtime directory, and the expected name is a
    // symbolic link to it; link and target both get fileUid.
    bool fileIsLink;
    const char* note;  // a part of the one note expected; nullptr: the entry is read, no note
};

// Points both environment variables into a temporary directory before the body runs. gtest builds
// a new fixture for each row, so no row sees the owners or modes another one set.
class ServiceRuntimeFile : public ::testing::TestWithParam<TrustRow> {
protected:
    void SetUp() override {
        ::setenv("KALMO_SERVICE_RUNTIME_DIR", root().c_str(), 1);
        // The user's own directory has nothing, so only the services' are read.
        ::setenv("XDG_RUNTIME_DIR", dir.file("user").c_str(), 1);
        // An empty regular file takes the place of the serial device; the temporary stream creates
        // it and closes it at once.
        std::ofstream(device()) << "";
    }

    // Only composes the path; the test body makes the directory, since its mode and owner come
    // from the row.
    std::string root() const { return dir.file("run-kalmod"); }
    std::string device() const { return dir.file("ttyUSB7"); }

    // Makes `path` with `mode` and gives it to `uid`; false when it cannot be given.
    static bool own(const std::string& path, mode_t mode, int uid) {
        // The mode is set before the owner, because a process without privileges may not chmod a
        // file it no longer owns.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        const uid_t to = uid == kMine ? ::getuid() : static_cast<uid_t>(uid);
        // A gid of -1 leaves the group as it is. lchown acts on a link itself, where chown would
        // change its target, and the link's own owner is wanted here. Without root, giving a path
        // to another uid fails, and the false returned leads to the skip.
        return ::lchown(path.c_str(), to, static_cast<gid_t>(-1)) == 0;
    }

    TestSupport::TempDir dir;
};

// Builds the tree with private modes, writes the contents, then applies the row's modes and owners
// from the file outwards and reads it all back through readRuntimeFiles.
TEST_P(ServiceRuntimeFile, IsReadOnlyWhenNoOneButItsOwnersCouldHaveWrittenIt) {
    const TrustRow& row = GetParam();
    // The instance directory is not named after device(), only the file in it is, so the rows that
    // are read also show that the entry is found by its file name.
    const std::string instance = root() + "/dev-kalmotesk_A1B2";
    const std::string name = Kalmo::runtimeFileName(device());
    const std::string file = instance + "/" + name;
    // mkdir's mode is cut by the umask, so the row's mode, such as 0777 or 0775, is set later by
    // the chmod in own().
    ASSERT_EQ(::mkdir(root().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(instance.c_str(), 0700), 0);
    // Another device's kalmod beside it, passed over without a note.
    ASSERT_EQ(::mkdir((root() + "/dev-ttyUSB0").c_str(), 0755), 0);
    std::ofstream(root() + "/dev-ttyUSB0/dev-ttyUSB0.url") << "url=http://127.0.0.1:1/\ndata=/\n";
    const std::string target = row.fileIsLink ? dir.file("elsewhere.url") : file;
    // The temporary stream is closed at the end of this statement, so the contents are complete
    // before the file is given away.
    std::ofstream(target) << "url=http://127.0.0.1:7422/\ndata=/var/lib/kalmod/x\n";
    bool given = own(target, row.fileMode, row.fileUid);
    if (row.fileIsLink) {
        ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
        given = given && own(file, 0777, row.fileUid);
    }
    // own() stands left of && so that it runs even when an earlier step failed.
    given = own(instance, row.instanceMode, row.instanceUid) && given;
    given = own(root(), row.rootMode, row.rootUid) && given;
    // Every row gives the instance directory to kService, so without the right to change owners
    // all of them end here, before anything is expected of a tree with the wrong owners.
    if (!given) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    std::vector<std::string> notes;
    const std::vector<Kalmo::RuntimeEntry> entries = Kalmo::readRuntimeFiles(device(), notes);
    if (row.note == nullptr) {
        // ASSERT, not EXPECT, as entries[0] is used next. A count of one also shows that the
        // neighbour's file was not taken for this device.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].url, "http://127.0.0.1:7422/");
        EXPECT_EQ(entries[0].data, "/var/lib/kalmod/x");
        // gtest evaluates the streamed message only on failure, so notes[0] is not touched when
        // notes is empty.
        EXPECT_TRUE(notes.empty()) << notes[0];
    } else {
        EXPECT_TRUE(entries.empty()) << entries[0].url;
        // Exactly one note: a refused entry must be reported, and reported once.
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find(row.note), std::string::npos) << notes[0];
    }
}

// Each refused row differs from the first in one field only, so its note can come from nothing
// else. With file mode 0660 in place of 0640, for example, the group gains write permission and
// the note must contain "mode 0660". Keep to one change when adding a row.
INSTANTIATE_TEST_SUITE_P(Owners, ServiceRuntimeFile,
                         ::testing::Values(TrustRow{{"TheServicesFileForItsGroup"},
                                                    0755,
                                                    kMine,
                                                    0755,
                                                    kService,
                                                    0640,
                                                    kService,
                                                    false,
                                                    nullptr},
                                           TrustRow{{"RootsFileInTheServicesDirectory"},
                                                    0755,
                                                    kMine,
                                                    0755,
                                                    kService,
                                                    0644,
                                                    0,
                                                    false,
                                                    nullptr},
                                           TrustRow{
                                               {"AThirdUsersFile"},
                                               0755,
                                               kMine,
                                               0755,
                                               kService,
                                               0640,
                                               kStranger,
                                               false,
                                               "belongs to uid 61235, neither root nor uid 61234"},
                                           TrustRow{{"AFileTheGroupMayWrite"},
                                                    0755,
                                                    kMine,
                                                    0755,
                                                    kService,
                                                    0660,
                                                    kService,
                                                    false,
                                                    "may be written by others (mode 0660)"},
                                           TrustRow{{"AFileThatIsALink"},
                                                    0755,
                                                    kMine,
                                                    0755,
                                                    kService,
                                                    0640,
                                                    kService,
                                                    true,
                                                    "is a symbolic link"},
                                           TrustRow{{"AnInstanceDirectoryAllMayWrite"},
                                                    0755,
                                                    kMine,
                                                    0777,
                                                    kService,
                                                    0640,
                                                    kService,
                                                    false,
                                                    "may be written by others (mode 0777)"},
                                           TrustRow{{"ARootDirectoryOfAnotherUser"},
                                                    0755,
                                                    kStranger,
                                                    0755,
                                                    kService,
                                                    0640,
                                                    kService,
                                                    false,
                                                    "belongs to uid 61235"},
                                           TrustRow{{"ARootDirectoryTheGroupMayWrite"},
                                                    0775,
                                                    kMine,
                                                    0755,
                                                    kService,
                                                    0640,
                                                    kService,
                                                    false,
                                                    "may be written by others (mode 0775)"}),
                         RowName());

}  // namespace
