// tests/docker_engine.sh stop ends only the engine its start started: a PID of
// another process is refused and that process is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace {

TEST(docker_engine_script, stop_leaves_a_process_it_did_not_start_alone) {
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    auto stop = harness::run_shell(harness::docker_engine_command() + " stop " + std::to_string(other));
    EXPECT_NE(stop.status, 0);
    EXPECT_NE(stop.out.find(std::to_string(other) + " is not the engine this script started"), std::string::npos)
        << stop.out;
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the process was ended";
    kill(other, SIGKILL);
    waitpid(other, &status, 0);
}

}  // namespace
