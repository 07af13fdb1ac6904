// PkgSweep as a process on a machine root with fixture packages, and the devcon stand-in.
#include <windows.h>

#include <sys/stat.h>

#include "sim/driverstore.h"
#include "tool_support.h"

namespace setup_tools {
namespace {

// Compared byte for byte with standard output, so the blanks and the wording are part of the
// check.
const std::string kUsage =
    "PkgSweepDrvPkg -e  or -r [-l<locale>]\n"
    "                -e        : enumerate owned Msydriver/Marelay/APO infs\n"
    "                -r        : Remove Msydriver/Marelay driver package.\n"
    "                -r1       : Remove Msydriver driver package.\n"
    "                -r2       : Remove Marelay driver package.\n"
    "                -r3       : Remove MSYAPO/KWTAPO package.\n"
    "                -l<locale>: setlocale.\n";

// An INF of `cls` whose models are `models` (in that order) from maker `maker`.
std::string inf_text(const std::string& cls, const std::vector<std::string>& models, const std::string& maker = "Marlow") {
    // Each model line refers to a %DescN% key and the texts stand in [Strings] at the end, so the
    // order of models decides the order of driver nodes.
    std::string text = "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=" + cls +
                       "\r\nClassGuid={4d36e97d-e325-11ce-bfc1-08002be10318}\r\nProvider=%Mfg%\r\n"
                       "[Manufacturer]\r\n%Mfg%=Models,NTamd64\r\n[Models.NTamd64]\r\n";
    for (std::size_t i = 0; i < models.size(); ++i) text += "%Desc" + std::to_string(i) + "%=Install,ROOT\\M" + std::to_string(i) + "\r\n";
    text += "[Strings]\r\nMfg=\"" + maker + "\"\r\n";
    for (std::size_t i = 0; i < models.size(); ++i) text += "Desc" + std::to_string(i) + "=\"" + models[i] + "\"\r\n";
    return text;
}

// The argument must be ASCII, since each byte becomes one UTF-16 unit. The same INF with and
// without this call tests the two ways PkgSweep reads a file.
std::string wide(const std::string& ascii) {
    std::u16string w;
    for (unsigned char c : ascii) w += static_cast<char16_t>(c);
    return utf16_file(w);
}

// The path has the spelling the program forms, with INF in capitals, whatever the file on disk is
// called.
std::string block(int n, const std::string& cls, const std::string& model) {
    return "INF File     : C:\\Windows\\INF\\oem" + std::to_string(n) + ".INF\nClass Name   : " + cls +
           "\nModel        : " + model + "\n\n";
}

// Follows the package's block when devcon succeeded.
std::string removed(int n) { return "C:\\Windows\\INF\\oem" + std::to_string(n) + ".INF was removed.\n\n"; }

// The tests run the built program as a process and compare its exit code and output. Packages come
// in through publish(), which registers them in the driver store, or through place(), which only
// puts a file at a chosen number.
class PkgSweepTest : public ToolTest {
protected:
    // folder is the current folder of the started process.
    ToolRun sweep(std::vector<std::string> args, const fs::path& folder = {}) { return run(PKGSWEEP_EXE, std::move(args), folder); }

    // Publishes a fixture through the driver store; its number.
    int publish(const std::string& name, const std::string& bytes) {
        write_file(scratch() / name, bytes);
        std::string error;
        const auto published = sim::publish_driver_package(scratch() / name, error);
        EXPECT_TRUE(published) << error;
        // "oem12.inf" without its first three characters is "12.inf", and stoi stops at the dot,
        // giving 12.
        return published ? std::stoi(published->substr(3)) : -1;
    }
    // The driver store knows nothing of such a file, so this suits listing tests, not removal.
    void place(int n, const std::string& bytes) { write_file(inf_folder() / ("oem" + std::to_string(n) + ".inf"), bytes); }

    std::vector<std::string> published() {
        std::vector<std::string> out;
        for (const auto& p : sim::driver_packages()) out.push_back(p.published);
        return out;
    }
    std::string devcon_log() { return slurp(root() / "system" / "devcon.log"); }
};

TEST_F(PkgSweepTest, CommandLines) {
    // 259 characters is the longest locale text accepted and 260 is refused. The accepted one
    // names no real locale, and that alone does not make the program fail.
    const std::string locale260(260, 'x'), locale259(259, 'x');
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    };
    // Too many arguments give the usage text alone, while a bad option or locale puts "Invalid
    // parameter" before it. "-l" may lack its value, "/" works like "-", case is ignored, and
    // extra words in place of "-l" are passed over.
    const Case cases[] = {
        {{}, 1, "Invalid parameter\n" + kUsage},
        {{"-x"}, 1, "Invalid parameter\n" + kUsage},
        {{"-e", "-l", "Japanese", "more"}, 1, kUsage},
        {{"-e", "-l", locale260}, 1, "Invalid parameter\n" + kUsage},
        {{"-e", "-l", locale259}, 0, ""},
        {{"-e", "-l"}, 0, ""},
        {{"/E", "ignored", "ignored"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0] + " ... " + std::to_string(c.args.size()));
        const ToolRun r = sweep(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(PkgSweepTest, EnumerationFindsEachClassInItsPass) {
    // Wide lines are searched in pieces of 255 units. The line opens with the 7 units of Desc0="
    // and 240 blanks, so the 18-unit model text takes units 248 to 265 and is cut after 255; oem16
    // is therefore not found. With 200 blanks, as in oem17, the text ends at unit 225 and is
    // found.
    const std::string split = std::string(240, ' ') + "Marlow Audio Relay";  // crosses unit 255
    place(0, wide(inf_text("MEDIA", {"Marlow Audio Relay"})));
    place(1, wide(inf_text("SoftwareComponent", {"MARLOW Soundry Settings"})));
    place(2, wide(inf_text("softwarecomponent", {"Marlow Soundry Driver Component"})));
    place(3, wide(inf_text("SoftwareComponent", {"Marlow Audio Effects Component"})));
    place(4, wide(inf_text("SoftwareComponent", {"Marlow KWT Audio Effects Component"})));
    place(5, wide(inf_text("Extension", {"Marlow Soundry Driver Extension"})));
    place(6, wide(inf_text("Extension", {"Marlow Device Extension"})));
    place(7, inf_text("Extension", {"Marlow Device Extension"}));    // ANSI: the byte pass
    place(8, inf_text("Extension", {"DerU Device Extension"}));      // ANSI: reported under the new name
    place(9, wide(inf_text("Extension", {"DerU Device Extension"}))); // UTF-16: the wide pass knows no DerU
    place(10, inf_text("MEDIA", {"Marlow Audio Relay"}));            // ANSI: MEDIA has the wide pass only
    place(11, wide(inf_text("AudioProcessingObject", {"Marlow KWT Audio Effects Component"})));
    place(12, inf_text("System", {"MARLOW Soundry Settings", "Other"}));
    place(13, inf_text("System", {"Other", "MARLOW Soundry Settings"}));  // first node decides
    place(14, wide(inf_text("Net", {"Marlow Audio Relay"})));             // not a known class
    place(15, wide(inf_text("MEDIA", {"Other Relay"}, "Other Maker")));
    place(16, wide(inf_text("MEDIA", {split})));
    place(17, wide(inf_text("MEDIA", {std::string(200, ' ') + "Marlow Audio Relay"})));  // within one piece
    // One past 998, the last number scanned.
    place(999, wide(inf_text("MEDIA", {"Marlow Audio Relay"})));
    const ToolRun r = sweep({"-e"});
    EXPECT_EQ(r.exit_code, 0);
    // Blocks come in number order. The class is shown as the file spells it, but the model is the
    // text searched for: oem17 appears without its 200 blanks. Numbers 9, 10, 13 to 16 and 999
    // must give no block.
    EXPECT_EQ(r.out, block(0, "MEDIA", "Marlow Audio Relay") + block(1, "SoftwareComponent", "MARLOW Soundry Settings") +
                         block(2, "softwarecomponent", "Marlow Soundry Driver Component") +
                         block(3, "SoftwareComponent", "Marlow Audio Effects Component") +
                         block(4, "SoftwareComponent", "Marlow KWT Audio Effects Component") +
                         block(5, "Extension", "Marlow Soundry Driver Extension") +
                         block(6, "Extension", "Marlow Device Extension") +
                         block(7, "Extension", "Marlow Device Extension") +
                         block(8, "Extension", "Marlow Device Extension") +
                         block(11, "AudioProcessingObject", "Marlow KWT Audio Effects Component") +
                         block(12, "System", "MARLOW Soundry Settings") + block(17, "MEDIA", "Marlow Audio Relay"));
    EXPECT_EQ(devcon_log(), "");  // listing removes nothing
    EXPECT_TRUE(fs::exists(inf_folder() / "oem0.inf"));
}

TEST_F(PkgSweepTest, OnlyPublishedNamesAreLookedAtInAnySpelling) {
    // All the files below hold a package that would be listed, so only the name or kind of entry
    // can keep one out.
    const std::string relay = wide(inf_text("MEDIA", {"Marlow Audio Relay"}));
    write_file(inf_folder() / "OEM3.INF", relay);      // the same name in capitals
    write_file(inf_folder() / "oem04.inf", relay);     // not a name "oem%d.INF" forms
    write_file(inf_folder() / "oem6.inf.bak", relay);
    // The name is well formed but its number is above 998.
    write_file(inf_folder() / "oem1000.inf", relay);
    fs::create_directories(inf_folder() / "oem5.inf");  // a folder
    place(7, relay);
    const ToolRun r = sweep({"-e"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, block(3, "MEDIA", "Marlow Audio Relay") + block(7, "MEDIA", "Marlow Audio Relay"));
}

TEST_F(PkgSweepTest, NothingToListWritesNothing) {
    publish("other.inf", wide(inf_text("MEDIA", {"Other Relay"}, "Other Maker")));
    const ToolRun r = sweep({"-e"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(PkgSweepTest, RemovesTheSelectedGroupThroughDevcon) {
    // The three packages get the numbers 0, 1 and 2, which the literal names further down rely on.
    const int relay = publish("relay.inf", wide(inf_text("MEDIA", {"Marlow Audio Relay"})));
    const int deru = publish("deru.inf", inf_text("Extension", {"DerU Device Extension"}));
    const int settings = publish("settings.inf", inf_text("System", {"MARLOW Soundry Settings"}));
    const ToolRun r = sweep({"-r3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, block(deru, "Extension", "Marlow Device Extension") + removed(deru));
    // Neither the relay nor the control-driver package belongs to the group "-r3" selects, so both
    // stay.
    EXPECT_EQ(published(), (std::vector<std::string>{"oem0.inf", "oem2.inf"}));
    EXPECT_FALSE(fs::exists(inf_folder() / "oem1.inf"));
    // The precompiled copy of the INF has to go along with it.
    EXPECT_FALSE(fs::exists(inf_folder() / "oem1.PNF"));
    // devcon by its full path, in the INF folder, without a window, handles inherited.
    EXPECT_EQ(devcon_log(), "devcon dp_delete oem1.INF\tC:\\Windows\\INF\tC:\\Windows\\System32\\devcon.exe\t0x08000020\tinherit\n");

    // Options ignore case; "-lJapanese" joined is not the locale option, and "-r -l" keeps it too.
    for (const auto& args : {std::vector<std::string>{"-r", "-lJapanese"}, std::vector<std::string>{"-r", "-l"}}) {
        // The first round removes the two packages left over; the second finds nothing to remove,
        // which is still exit code 0.
        const ToolRun again = sweep(args);
        EXPECT_EQ(again.exit_code, 0);
    }
    EXPECT_TRUE(published().empty());
    (void)relay;
    (void)settings;
}

TEST_F(PkgSweepTest, CapitalR1RemovesTheControlDriverPackagesOnly) {
    const int relay = publish("relay.inf", wide(inf_text("MEDIA", {"Marlow Audio Relay"})));
    const int settings = publish("settings.inf", inf_text("System", {"MARLOW Soundry Settings"}));
    const int extension = publish("ext.inf", wide(inf_text("Extension", {"Marlow Soundry Driver Extension"})));
    // The two removed packages differ in class and in encoding, so one option has to cover both
    // ways of reading an INF. The relay at the lowest number is passed over without a block.
    const ToolRun r = sweep({"/R1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, block(settings, "System", "MARLOW Soundry Settings") + removed(settings) +
                         block(extension, "Extension", "Marlow Soundry Driver Extension") + removed(extension));
    EXPECT_EQ(published(), (std::vector<std::string>{"oem" + std::to_string(relay) + ".inf"}));
}

TEST_F(PkgSweepTest, ALockedPackageIsReportedAndTheScanGoesOn) {
    const int first = publish("a.inf", wide(inf_text("SoftwareComponent", {"Marlow Audio Effects Component"})));
    const int second = publish("b.inf", wide(inf_text("AudioProcessingObject", {"Marlow Audio Effects Component"})));
    // Locking needs a published package, so it comes after publish(). The lock makes devcon's
    // delete end with exit code 1.
    ASSERT_TRUE(sim::lock_driver_package("oem" + std::to_string(first) + ".inf"));
    const ToolRun r = sweep({"-r3"});
    // One failed delete decides the exit code, even though the later package is removed.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, block(first, "SoftwareComponent", "Marlow Audio Effects Component") + "C:\\Windows\\INF\\oem" +
                         std::to_string(first) + ".INF was not removed (devcon exit code 1).\n\n" +
                         block(second, "AudioProcessingObject", "Marlow Audio Effects Component") + removed(second));
    EXPECT_EQ(published(), (std::vector<std::string>{"oem" + std::to_string(first) + ".inf"}));
}

TEST_F(PkgSweepTest, AMissingDevconEndsTheScanWithItsHresult) {
    publish("settings.inf", inf_text("System", {"MARLOW Soundry Settings"}));
    publish("settings2.inf", inf_text("System", {"MARLOW Soundry Settings"}));
    fs::remove(root() / "system" / "devcon.exe");
    // A devcon in the current folder must never run.
    const fs::path here = scratch() / "here";
    // Each planted script leaves a file beside itself when it runs, which is what the last checks
    // look for. Both names are planted, with and without the extension, so that a search by either
    // would be noticed.
    write_file(here / "devcon.exe", "#!/bin/sh\ntouch \"$(dirname \"$0\")/planted-copy-ran\"\n");
    // Without the execute permission the scripts could not start, and the check would pass for the
    // wrong reason.
    fs::permissions(here / "devcon.exe", fs::perms::owner_all);
    write_file(here / "devcon", "#!/bin/sh\ntouch \"$(dirname \"$0\")/planted-copy-ran\"\n");
    fs::permissions(here / "devcon", fs::perms::owner_all);
    const ToolRun r = sweep({"-r"}, here);
    EXPECT_EQ(r.exit_code, 2);  // 0x80070002, of which the exit status keeps the low byte
    EXPECT_NE(r.err.find("0x80070002"), std::string::npos) << r.err;
    // The block is written before the delete is tried, so oem0 still shows up when devcon cannot
    // be started.
    EXPECT_EQ(r.out, block(0, "System", "MARLOW Soundry Settings"));  // oem1 is never looked at
    EXPECT_FALSE(fs::exists(here / "planted-copy-ran"));
    EXPECT_EQ(published().size(), 2u);
}

// ---- The devcon stand-in ----------------------------------------------------------------------

class DevconTest : public PkgSweepTest {
protected:
    DWORD devcon(const std::u16string& arguments) {
        // CreateProcessW may write to its command line, so the text needs a buffer of its own and
        // cannot be a literal.
        std::u16string line = u"devcon " + arguments;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(u"C:\\Windows\\System32\\devcon.exe", line.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
            ADD_FAILURE() << "devcon cannot be started: " << GetLastError();
            // No test expects this value, so a failed start cannot pass for an answer from devcon.
            return 0xFFFFFFFF;
        }
        // Read before the process ends, the exit code would just say that it is still running.
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return code;
    }

    // Every file below the machine root but the process table, with its contents.
    std::map<std::string, std::string> files() {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root())) {
            const std::string rel = fs::relative(e.path(), root()).string();
            // The process table and the devcon log are left out because starting devcon changes
            // them even when it deletes nothing.
            if (rel.rfind("processes", 0) == 0 || rel == "system/devcon.log" || e.is_symlink() || !e.is_regular_file())
                continue;  // (the stand-ins are links to one program)
            out[rel] = slurp(e.path());
        }
        return out;
    }
};

TEST_F(DevconTest, RefusesAnythingButAPublishedName) {
    publish("a.inf", inf_text("MEDIA", {"Marlow Audio Relay"}));
    // Gives the "..\x.inf" argument a real file to hit, so a delete that left the INF folder would
    // show up in files().
    write_file(root() / "drives" / "c" / "Windows" / "x.inf", "x");
    // Taken after the set-up is complete; any later difference comes from devcon.
    const auto before = files();
    // The names carry a path, a drive, a trailing "..", an extra word or no number, or the command
    // itself is missing or unknown. Even the full path of the published file is refused.
    for (const std::u16string args : {u"dp_delete ..\\x.inf", u"dp_delete Z:\\x.inf", u"dp_delete oem0.inf\\..",
                                      u"dp_delete C:\\Windows\\INF\\oem0.inf", u"dp_delete oem0.inf extra",
                                      u"dp_delete", u"dp_remove oem0.inf", u"dp_delete oem.inf", u""}) {
        SCOPED_TRACE(win32::utf16_to_utf8(args));
        EXPECT_EQ(devcon(args), 2u);
        EXPECT_EQ(files(), before);
    }
    // A well-formed name without a package gives 1, not the 2 of a refused line.
    EXPECT_EQ(devcon(u"dp_delete oem7.inf"), 1u);  // not published
    EXPECT_EQ(devcon(u"dp_enum"), 0u);
    EXPECT_EQ(files(), before);
    // The published name is matched without regard to case.
    EXPECT_EQ(devcon(u"dp_delete OEM0.INF"), 0u);
    EXPECT_TRUE(published().empty());
    EXPECT_FALSE(fs::exists(inf_folder() / "oem0.inf"));
}

TEST_F(DevconTest, StorePublishesAtTheLowestFreeNumber) {
    // The store does not look into the file, so a single letter will do for a package.
    EXPECT_EQ(publish("a.inf", "a"), 0);
    EXPECT_EQ(publish("b.inf", "b"), 1);
    EXPECT_EQ(devcon(u"dp_delete oem0.inf"), 0u);
    // Deleting oem0 freed that number, so the third package gets 0 and not 2; the file's contents
    // show it is the new one.
    EXPECT_EQ(publish("c.inf", "c"), 0);
    EXPECT_EQ(slurp(inf_folder() / "oem0.inf"), "c");
    // One byte over 16 MiB is refused, and the store keeps the two packages it had.
    write_file(scratch() / "big.inf", std::string(16u * 1024u * 1024u + 1, ' '));
    std::string error;
    EXPECT_FALSE(sim::publish_driver_package(scratch() / "big.inf", error));
    EXPECT_EQ(published().size(), 2u);
}

}  // namespace
}  // namespace setup_tools
