// Socket creation when the server's UDP port cannot be had.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_test_util.h"

using testing_support::CapturedStdout;
using testing_support::ScriptedPeer;

namespace {

// When the endpoint cannot be opened the creation fails, yet its
// descriptor stays consumed and valid in IDLE; the next creation takes the
// following descriptor and, the port being free again, opens the endpoint.
TEST(SocketOpen, TakenServerPortFailsCreationButConsumesTheDescriptor) {
    auto squatter = std::make_unique<ScriptedPeer>(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(squatter->ok()) << "UDP port 13487 is taken";
    CapturedStdout cap;
    EXPECT_EQ(kel_tcp_socket(SERVER), -1);
    EXPECT_EQ(socket_desc, 1);
    EXPECT_EQ(valid_socket(0), 1);
    EXPECT_EQ(load_state(tab_sockets[0]), IDLE);
    EXPECT_EQ(kel_tcp_bind(0, {"127.0.0.1", 10, 1234}), 0);

    squatter.reset();
    EXPECT_EQ(kel_tcp_socket(SERVER), 1);
    EXPECT_TRUE(engine_test::wait_until(
        [&cap]() {
            return cap.peek().find("[KELTCP-CORE] Demarrage du thread de reception reseau...") != std::string::npos;
        },
        2000));
    EXPECT_EQ(kel_tcp_socket(CLIENT), 2);
    const std::string out = cap.take();
    EXPECT_EQ(testing_support::count(out, "[KEL-TCP] Appel de la fonction: kel_tcp_socket\n"), 3);
    EXPECT_EQ(testing_support::count(out, "Demarrage du thread de reception reseau"), 1);
}

}  // namespace
