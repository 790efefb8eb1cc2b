// Test main for every unit-test binary: each test gets an alarm, so a
// broken primitive that spins forever ends the binary by SIGALRM (a
// failure) instead of hanging the suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace {

unsigned TestSeconds() {
    const char *text = getenv("LU_TEST_SECONDS");
    return text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : 240;
}

struct AlarmPerTest : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { alarm(TestSeconds()); }
    void OnTestEnd(const testing::TestInfo &) override { alarm(0); }
};

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
#ifdef LU_UNDER_EMULATOR
    // The threadsafe style re-executes this binary, and a user-mode emulator
    // hands that exec of a target image to the host kernel, which cannot run
    // it. A plain fork works, and every death test here forks before the test
    // has started any thread of its own.
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    // Death tests fork from a process that may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    testing::UnitTest::GetInstance()->listeners().Append(new AlarmPerTest);
    return RUN_ALL_TESTS();
}
