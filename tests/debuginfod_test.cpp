// The debuginfod recipe: a debuginfod serving the build's files, and a copy
// of the executable with no debug file anywhere near it. gdb and libdwfl,
// told only where the server is and given an empty cache, find every frame
// and countdown through the server.
//
// The server listens on every interface it has; the test gives it only
// loopback, by running in a network namespace of its own.
#include <gtest/gtest.h>

#include "support/debuginfod_server.h"
#include "picture/elf/elf_image.h"
#include "support/observers.h"
#include "support/program.h"
#include "picture/grade/snapshot.h"
#include "support/target.h"
#include "support/temp_dir.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Sets one variable of this process's environment (libdwfl reads it here),
// and puts back what was there when it goes.
class ScopedEnv {
public:
    ScopedEnv(const std::string &name, const std::string &value) : name_(name)
    {
        if (const char *old = std::getenv(name.c_str())) {
            old_ = old;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Every outer_one frame carries countdown, and the checker saw its value.
void expect_countdown_everywhere(const Observation &obs, const char *observer)
{
    for (const auto &snap : obs.snapshots) {
        for (const auto &t : snap.threads) {
            for (const auto &f : t.frames) {
                if (f.function == "outer_one") {
                    EXPECT_TRUE(f.local_value("countdown")) << observer << " cannot read countdown";
                }
            }
        }
    }
}

class Debuginfod : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        try {
            if (!enter_loopback_only_network()) {
                no_namespace_ = std::strerror(errno);
            }
        } catch (const std::exception &e) {
            network_error_ = e.what();
        }
    }

    void SetUp() override
    {
        ASSERT_EQ(network_error_, "");
        if (!no_namespace_.empty()) {
            GTEST_SKIP() << "no network namespace of our own (" << no_namespace_
                         << "): a debuginfod here would listen on every interface";
        }
        ASSERT_EQ(network_interfaces(), std::vector<std::string>{"lo"});
        build_id_ = ElfImage(program_path()).build_id();
        ASSERT_FALSE(build_id_.empty());
        // The server gets both files; the copy that runs gets nothing.
        copy_file(program_path(), served_.file("pelvarin"));
        copy_file(program_path() + ".debug", served_.file("pelvarin.debug"));
        copy_file(program_path(), alone_.file("pelvarin"));
        server_ = std::make_unique<DebuginfodServer>(served_.path(), database_.path(), build_id_);
        target_ = std::make_unique<Target>(alone_.file("pelvarin"));
    }

    // The observer took the build's debug file from where a debuginfod
    // client keeps what it downloaded.
    void expect_debug_file_from_server(const Observation &obs) const
    {
        const std::string cached = cache_.path() + "/" + build_id_ + "/debuginfo";
        EXPECT_EQ(obs.debug_file, cached);
        EXPECT_TRUE(read_whole_file(cached) == read_whole_file(program_path() + ".debug"))
            << cached << " is not the build's debug file";
    }

    static std::string no_namespace_, network_error_;
    std::string build_id_;
    TempDir served_, database_, alone_, cache_;
    std::unique_ptr<DebuginfodServer> server_;
    std::unique_ptr<Target> target_;
};

std::string Debuginfod::no_namespace_;
std::string Debuginfod::network_error_;

TEST_F(Debuginfod, GdbFindsTheDebugFileThroughTheServer)
{
    GdbOptions options;
    // No folder to look in (not even /usr/lib/debug): only the server can help.
    options.init = {"set debuginfod enabled on", "set debug-file-directory"};
    options.env = {"DEBUGINFOD_URLS=" + server_->url(), "DEBUGINFOD_CACHE_PATH=" + cache_.path()};
    Observation obs = observe_with_gdb(target_->pid(), 10, 11, options);
    expect_debug_file_from_server(obs);
    EXPECT_EQ(check_report(obs.snapshots, expected_picture(*target_)), "");
    expect_countdown_everywhere(obs, "gdb");
}

TEST_F(Debuginfod, LibdwflFindsTheDebugFileThroughTheServer)
{
    ScopedEnv urls("DEBUGINFOD_URLS", server_->url());
    ScopedEnv cache("DEBUGINFOD_CACHE_PATH", cache_.path());
    Observation obs = observe_with_libdwfl(target_->pid(), target_->program(), 10);
    expect_debug_file_from_server(obs);
    EXPECT_EQ(check_report(obs.snapshots, expected_picture(*target_)), "");
    expect_countdown_everywhere(obs, "libdwfl");
}

// pelvarin-run's origins, where the path the process shows leads to no
// debug file: gdb given /proc/PID/exe (and no debug directory) and eu-stack
// (libdwfl, the build id read from the process) find it through the server
// by build id, and pass. In a mount namespace eu-stack opens the path on
// the host, finds no file and asks the server for nothing: the server does
// not help it.
TEST_F(Debuginfod, OriginsFindTheDebugFileByBuildId)
{
    const std::string gdb = "exec gdb -batch -nx -iex 'set debuginfod enabled on' -iex 'set debug-file-directory'"
                            " -p $1 /proc/$1/exe -ex 'thread apply all bt'";
    struct Case {
        const char *origin;
        const char *format;
        std::string command;
        int status;
        bool asked;  // the server was asked for the build id
    } cases[] = {
        {"--deleted", "gdb", gdb, 0, true},
        {"--memfd", "gdb", gdb, 0, true},
        {"--replaced", "eu-stack", "exec eu-stack -p $1", 0, true},
        {"--memfd", "eu-stack", "exec eu-stack -p $1", 0, true},
        {"--mount-namespace", "eu-stack", "exec eu-stack -p $1", 3, false},
    };
    const std::string runner = env_path("PELVARIN_RUN");
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " " + c.command);
        const std::string cache = cache_.path() + "/" + std::to_string(++n);
        const Finished run = run_tool({runner, c.origin, "--settle", "--check", c.format, "--", "sh", "-c", c.command,
                                       "sh", "{}"},
                                      Millis(120000),
                                      {"DEBUGINFOD_URLS=" + server_->url(), "DEBUGINFOD_CACHE_PATH=" + cache});
        if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 125 &&
            run.err.rfind(std::string("pelvarin-run: ") + c.origin, 0) == 0) {
            if (getenv("CI") && std::string(getenv("CI")) == "true") {
                FAIL() << run.err;
            }
            GTEST_SKIP() << run.err;
        }
        EXPECT_EQ(run.status, c.status << 8) << run.out << run.err;
        const std::string cached = cache + "/" + build_id_ + "/debuginfo";
        EXPECT_EQ(fs::exists(cached), c.asked) << run.err;
        if (c.asked) {
            EXPECT_TRUE(read_whole_file(cached) == read_whole_file(program_path() + ".debug"))
                << cached << " is not the build's debug file";
        }
    }
}

// The other way round: without the server the copy shows only the names of
// its dynamic symbol table, so what the tests above find comes from the
// server alone.
TEST_F(Debuginfod, WithoutTheServerTheCopyHasOnlyExportedNames)
{
    ScopedEnv urls("DEBUGINFOD_URLS", "");
    ScopedEnv cache("DEBUGINFOD_CACHE_PATH", cache_.path());
    Observation obs = observe_with_libdwfl(target_->pid(), target_->program(), 1);
    EXPECT_EQ(obs.debug_file, "");
    EXPECT_NE(check_report(obs.snapshots, expected_picture(*target_)), "");
    std::set<std::string> named;
    for (const auto &t : obs.snapshots.at(0).threads) {
        for (const auto &f : t.frames) {
            if (is_program_function(f.function)) {
                named.insert(f.function);
            }
        }
    }
    EXPECT_EQ(named, std::set<std::string>(start_functions().begin(), start_functions().end()));
}

}  // namespace
