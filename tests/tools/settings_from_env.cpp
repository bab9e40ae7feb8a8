// Linked into the test builds of the text client and the text server (the
// programs' own main, unchanged): the settings that a normal build fixes
// when it is built are taken from the environment instead, before main
// runs, so that one build can run the pair at every level and with the
// trace at either setting.
//   KELTCP_TEST_VERSION, KELTCP_TEST_DEBUG, KELTCP_TEST_TIMEOUT (µs),
//   KELTCP_TEST_LOSS_RATE (percent); an unset variable leaves the build's
//   value.
#include <cstdlib>

#include "api/keltcp_core.h"
#include "keltcp_engine.h"

namespace {

bool from_env(const char *name, long *value) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char *end = nullptr;
    *value = std::strtol(text, &end, 10);
    return *end == '\0';
}

struct SettingsFromEnvironment {
    SettingsFromEnvironment() {
        long v = 0;
        if (from_env("KELTCP_TEST_VERSION", &v)) {
            version = static_cast<signed char>(v);
        }
        if (from_env("KELTCP_TEST_DEBUG", &v)) {
            debug = static_cast<char>(v);
        }
        if (from_env("KELTCP_TEST_TIMEOUT", &v)) {
            timeout = static_cast<int32_t>(v);
        }
        if (from_env("KELTCP_TEST_LOSS_RATE", &v)) {
            set_loss_rate(static_cast<uint16_t>(v));
        }
    }
};

// The programs' globals are constant-initialised, so they hold their build
// values before this runs; main runs after it.
const SettingsFromEnvironment settings_from_environment;

}  // namespace
