// The front door as most end-to-end tests run it: the real daemon with a
// config folder, and the recording application (tests/fake_app.py) behind
// it on demand. Included by the e2e files that test the front door.
#pragma once
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "lab.h"

static const char FAKE_APP[] = TESTS_DIR "/fake_app.py";

static inline void reap(pid_t *pid)
{
    if (*pid > 0) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
    }
    *pid = -1;
}

struct FrontLab : ::testing::Test {
    LabDaemon d = {-1, -1, ""};
    pid_t app = -1;
    std::string cfg = test_tmpdir("front-cfg");
    std::string rec;
    std::string work = test_tmpdir("front-work");

    void start(std::vector<std::string> more = {})
    {
        ASSERT_EQ(lab_start(&d, lab_front_env(cfg, more)), 0) << d.log;
    }

    // A fresh fake application; its records go to a fresh folder `rec`.
    void start_app(std::vector<std::string> fake_env)
    {
        reap(&app);
        rec = test_tmpdir("front-rec");
        std::string why;
        app = lab_fake_app(FAKE_APP, rec, fake_env, work + "/app.log", &why);
        ASSERT_GT(app, 0) << why;
    }

    void start_app_reply(const std::string &reply, const char *after = "close")
    {
        std::string path = work + "/reply";
        write_file(path, reply);
        start_app({"FAKE_REPLY=" + path, std::string("FAKE_AFTER=") + after});
    }

    int app_conns() { return count_prefix(rec, "conn-"); }
    std::string app_req(int n, const char *part = "head")
    {
        return read_file(rec + "/req-" + std::to_string(n) + "." + part);
    }

    void TearDown() override
    {
        reap(&app);
        lab_finish(&d);
    }
};
