// Which virtual Mac the product runs against: the one FERROLATCH_SYSROOT
// names, however it is spelt, else the user's default one; and without any,
// one line that says how to get one, and nothing written.
#include "tests/e2e/drive_test_support.h"
#include "tests/support/temporary_folder.h"

#include <algorithm>
#include <map>

using namespace ferrolatch;
using namespace ferrolatch::e2e;
using namespace ferrolatch::e2e::drive;

namespace {

// A temporary directory by its canonical path, removed again at the end of the test.
struct TemporaryDirectory {
    ferrolatch::testing::TemporaryFolder folder {"ferrolatch-choice"};
    // The path is canonicalised because the expected error lines are built from it, and they must
    // match the sysroot as the programs name it. It reads folder, which is declared first and so
    // already exists.
    std::string path = fs::canonical(folder.path()).string();
};

// A user with no virtual Mac, and the four ways a command can look for one:
// each names the sysroot its one line must name.
struct NoVirtualMac {
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        std::string sysroot;
    };

    // Only home and empty are created. The data directory and the missing sysroot are left absent,
    // so the test can later check that no command created them.
    NoVirtualMac()
    {
        fs::create_directories(home);
        fs::create_directories(empty);
    }

    // Declared before home, data, empty and cases because those members are initialised from
    // temporary.path in declaration order.
    TemporaryDirectory temporary;
    const std::string home = temporary.path + "/home";
    const std::string data = temporary.path + "/data";
    const std::string empty = temporary.path + "/empty";
    // The second case spells the sysroot with a trailing slash but expects the line to name it
    // without one. The fourth expects the XDG_DATA_HOME location rather than the one under HOME,
    // even though HOME is also set.
    const std::vector<Case> cases = {
        {"named sysroot missing", {{"FERROLATCH_SYSROOT", temporary.path + "/missing"}, {"HOME", home}},
         temporary.path + "/missing"},
        {"named sysroot not initialised", {{"FERROLATCH_SYSROOT", empty + "/"}, {"HOME", home}}, empty},
        {"default under HOME absent", {{"HOME", home}}, home + "/.local/share/ferrolatch/virtual-mac"},
        {"default under XDG_DATA_HOME absent", {{"HOME", home}, {"XDG_DATA_HOME", data}},
         data + "/ferrolatch/virtual-mac"},
    };
};

// The product with exactly these settings of the variables that choose the
// Mac and its user interface; the rest of the environment is inherited.
RunResult product(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& settings,
                  const std::string& executable = ferrolatchExecutable())
{
    // Each listed variable is first removed with -u, then only the given settings are added back,
    // so the outer environment cannot choose a Mac. For example, {HOME: h} becomes env -u
    // FERROLATCH_SYSROOT … -u FERROLATCH_UI_TRANSCRIPT HOME=h executable arguments, with settings
    // in std::map key order.
    std::vector<std::string> words;
    for (const char* name : {"FERROLATCH_SYSROOT", "XDG_DATA_HOME", "HOME", "DISPLAY", "WAYLAND_DISPLAY",
                             "QT_QPA_PLATFORM", "FERROLATCH_UI_SCRIPT", "FERROLATCH_UI_TRANSCRIPT"}) {
        words.push_back("-u");
        words.push_back(name);
    }
    for (const auto& [name, value] : settings)
        words.push_back(name + "=" + value);
    words.push_back(executable);
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run("/usr/bin/env", words);
}

// Lists files and directories at every depth, so any directory a command creates also makes the
// result non-empty.
std::vector<std::string> filesUnder(const std::string& directory)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        found.push_back(entry.path().string());
    return found;
}

// The exact stderr expected from the service commands, trailing newline included, naming the
// sysroot the case expects.
std::string noMacLine(const std::string& sysroot)
{
    return "ferrolatch-proof: no virtual Mac at " + sysroot
        + "; create one with `macsim init` (scripts/demo does it for you) or set FERROLATCH_SYSROOT to one\n";
}

}

TEST(VirtualMacChoice, WithoutAVirtualMacServiceCommandsFailWithOneLineAndWriteNothing)
{
    NoVirtualMac place;
    // The scripted runs get answers for enrolment and sign-in, so the refusal must come the same
    // way whether or not a UI could have been driven.
    const std::string script = json::array({enrollAnswer, signInAnswer}).dump();

    // The manifest path lies under home, so any attempt to write it would show up in
    // filesUnder(place.home).
    const std::string manifest = place.home + "/m.json";
    const std::vector<std::vector<std::string>> commands = {
        {"native-enroll", place.home + "/image.sparsebundle", manifest},
        {"mount-drive", manifest},
        {"init-drive", "disk4", "ERASE-disk4-0000000000000000", "PRIVATE", manifest},
    };
    // Four cases, two UI modes and three commands give 24 runs, each named by SCOPED_TRACE on
    // failure.
    for (const auto& c : place.cases) {
        for (bool scripted : {false, true}) {
            for (const auto& command : commands) {
                SCOPED_TRACE(std::string(c.name) + (scripted ? ", scripted UI: " : ": ") + command[0]);
                // Copied for each run, so the script added for a scripted run never carries into
                // the next unscripted one.
                auto settings = c.settings;
                if (scripted)
                    settings["FERROLATCH_UI_SCRIPT"] = script;
                RunResult result = product(command, settings);
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.out, "");
                EXPECT_EQ(result.err, noMacLine(c.sysroot));
            }
        }
        // The streamed message is evaluated only when the expectation fails, so front() is reached
        // only on a non-empty list.
        EXPECT_TRUE(filesUnder(place.home).empty()) << "written under HOME: " << filesUnder(place.home).front();
        EXPECT_TRUE(filesUnder(place.empty).empty());
        EXPECT_FALSE(fs::exists(place.data));
        // The missing sysroot named by the first case must stay missing rather than being created
        // by the lookup.
        EXPECT_FALSE(fs::exists(place.temporary.path + "/missing"));
    }

    // The usage error and the commands that reach no service are unchanged.
    RunResult usage = product({"mount-drive"}, {{"HOME", place.home}});
    // 64 is the usage exit status, which must still be reported before any sysroot check.
    EXPECT_EQ(usage.status, 64);
    // rfind with position 0 returning 0 is a prefix test: the output must begin with the usage
    // heading.
    EXPECT_EQ(usage.err.rfind("usage:\n", 0), 0u);
    // So are the browser ceremony's commands.
    RunResult browser = product({"copy-recovery", "/tmp/volume.json"}, {{"HOME", place.home}});
    EXPECT_EQ(browser.status, 1);
    EXPECT_EQ(browser.err.rfind("ferrolatch-proof: no virtual Mac at ", 0), 0u) << browser.err;
    // The About window and the login item are the Mac's too.
    for (const char* word : {"about", "agent-status", "agent-enable"}) {
        // An empty UI script is given so these commands do not wait for a real window; they must
        // still refuse for lack of a Mac.
        RunResult result = product({word}, {{"HOME", place.home}, {"FERROLATCH_UI_SCRIPT", "[]"}});
        EXPECT_EQ(result.status, 1) << word;
        EXPECT_EQ(result.err.rfind("ferrolatch-proof: no virtual Mac at ", 0), 0u) << result.err;
    }
    EXPECT_TRUE(filesUnder(place.home).empty());
}

// The Finder extension and the macsim tools choose as the program does, and
// name the same missing Mac.
TEST(VirtualMacChoice, TheFinderExtensionAndMacsimLookWhereTheProgramLooks)
{
    NoVirtualMac place;
    const std::string extension = ferrolatchBundle() + "/Contents/PlugIns/FerrolatchFinder.appex/Contents/MacOS/FerrolatchFinder";

    for (const auto& c : place.cases) {
        SCOPED_TRACE(c.name);
        // The extension runs with no arguments under each case's settings, through the same env
        // wrapper as the product.
        RunResult finder = product({}, c.settings, extension);
        EXPECT_EQ(finder.status, 1);
        EXPECT_EQ(finder.err, "FerrolatchFinder: no virtual Mac at " + c.sysroot + "\n");
        RunResult macsim = product({"state"}, c.settings, macsimExecutable());
        EXPECT_EQ(macsim.status, 1);
        EXPECT_EQ(macsim.err, "macsim: no virtual Mac at " + c.sysroot + " (run macsim init)\n");
    }
    EXPECT_TRUE(filesUnder(place.home).empty());
    EXPECT_TRUE(filesUnder(place.empty).empty());
}

TEST(VirtualMacChoice, MacsimInitAndTheProductShareTheDefaultSysroot)
{
    TemporaryDirectory temporary;
    const std::string home = temporary.path + "/home";
    fs::create_directories(home);
    const std::string sysroot = home + "/.local/share/ferrolatch/virtual-mac";
    // Both FERROLATCH_SYSROOT and XDG_DATA_HOME are removed, so macsim init can only fall back to
    // the location under HOME.
    RunResult init = run("/usr/bin/env", {"-u", "FERROLATCH_SYSROOT", "-u", "XDG_DATA_HOME", "HOME=" + home,
                                          macsimExecutable(), "init"});
    ASSERT_EQ(init.status, 0) << init.err;
    // The state file at the expected path shows init chose the default sysroot computed above.
    ASSERT_TRUE(fs::exists(sysroot + "/private/var/db/macsim/state.json"));
    RunResult added = run("/usr/bin/env", {"-u", "FERROLATCH_SYSROOT", "-u", "XDG_DATA_HOME", "HOME=" + home,
                                           macsimExecutable(), "disk", "add", "--media", "SanDisk Ultra", "--size",
                                           "128m", "--bus", "USB"});
    ASSERT_EQ(added.status, 0) << added.err;

    // The product is given only HOME. Finding the media name given to macsim's disk add shows that
    // both chose the same default sysroot.
    RunResult inspected = product({"inspect-drive", "disk4"}, {{"HOME", home}});
    EXPECT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_EQ(json::parse(inspected.out)["mediaName"], "SanDisk Ultra") << inspected.out;
}

// A sysroot spelt with a trailing slash, relatively or with dot components is
// the same Mac: the same inspection, the same refusals, the same journey.
TEST(VirtualMacChoice, TheSysrootsSpellingChangesNoDecision)
{
    DriveBench m;
    m.addDisk();
    m.formatWithData("disk4");
    const std::string sysroot = m.mac.sysroot();
    const std::string parent = fs::path(sysroot).parent_path().string();
    const std::string name = fs::path(sysroot).filename().string();
    const std::string previous = fs::current_path().string();
    fs::current_path(parent); // the relative spellings are taken from here

    // The transcript is removed before every run, so it records only that run.
    auto spelt = [&](const std::string& spelling, const std::vector<std::string>& arguments,
                     const json& script = json::array()) {
        fs::remove(m.transcript);
        return m.mac.ferrolatch(arguments, {{"FERROLATCH_SYSROOT", spelling},
                                            {"FERROLATCH_UI_SCRIPT", script.dump()},
                                            {"FERROLATCH_UI_TRANSCRIPT", m.transcript}});
    };
    // Six spellings: trailing single and double slashes, a bare relative name, a relative name
    // with dot and slash, a .. round trip, and a trailing /./ on the absolute path.
    const std::vector<std::string> spellings = {sysroot + "/", sysroot + "//", name, "./" + name + "/",
                                                name + "/../" + name, sysroot + "/./"};

    // The absolute spelling gives the baseline output, and the token, that each other spelling
    // must reproduce.
    RunResult inspected = spelt(sysroot, {"inspect-drive", "disk4"});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    const std::string token = json::parse(inspected.out)["confirmationToken"];
    // Two manifest targets on removable media: one inside the drive's mounted volume and one
    // directly in Volumes. Both must be refused under every spelling.
    const std::string onDrive = sysroot + "/Volumes/OLDDATA/m.json";
    const std::string onVolumes = sysroot + "/Volumes/m.json";
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        RunResult again = spelt(spelling, {"inspect-drive", "disk4"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, inspected.out);
        for (const std::string& manifest : {onDrive, onVolumes}) {
            RunResult refused =
                spelt(spelling, {"init-drive", "disk4", token, "PRIVATE", manifest}, initScript());
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.err,
                      "ferrolatch-proof: manifest output must be on the Mac, not on removable media\n");
            EXPECT_FALSE(fs::exists(manifest));
        }
    }
    // None of the refused init-drive runs may have created a passkey.
    EXPECT_EQ(m.passkeyCount(), 0u);

    // Set up, mount and lock, each under another spelling.
    const std::string manifest = m.work + "/private.json";
    RunResult setUp = spelt(sysroot + "/", {"init-drive", "disk4", token, "PRIVATE", manifest}, initScript());
    ASSERT_EQ(setUp.status, 0) << setUp.err;
    // The .. round trip with a trailing slash must still report the mount point under the
    // canonical sysroot.
    RunResult mounted = spelt(name + "/../" + name + "/", {"mount-drive", manifest}, json::array({signInAnswer}));
    EXPECT_EQ(mounted.status, 0) << mounted.err;
    EXPECT_EQ(mounted.out, "DRIVE MOUNTED\nMount point: " + sysroot + "/Volumes/PRIVATE\n");
    RunResult locked = spelt(name, {"lock-drive", manifest});
    EXPECT_EQ(locked.status, 0) << locked.err;
    EXPECT_EQ(locked.out, "DRIVE LOCKED\n");
    // Restores the working directory changed for the relative spellings.
    fs::current_path(previous);
}
