// For tests: a QUIC client that begins a handshake and abandons it, as an attacker holding a
// listener's handshake slots does. It sends a real client's first Initial from a given local
// address, answers a Retry the way it is told to (returns the token as a client at a real
// address does, or alters it, moves it to another address, lets it go stale, or ignores the
// Retry as a spoofed source must), and then falls silent.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace libp2p::quic_testing {

enum class Answer {
  kNothing,       // no answer in time
  kHandshake,     // the server took the handshake up (its first flight)
  kRetry,         // the server asked for address validation
  kInvalidToken,  // the server refused the returned token
  kOther,         // anything else (another close, a version negotiation)
};

const char* AnswerName(Answer a);

struct DropOptions {
  bool follow_retry = true;                  // send the Initial again with the Retry's token
  bool alter_token = false;                  // ... with one byte of the token flipped
  std::string token_from;                    // ... from this other local address (IPv4) instead
  std::chrono::milliseconds token_delay{0};  // ... after this long
  std::chrono::milliseconds wait{2000};      // for each answer
};

struct DropResult {
  Answer first = Answer::kNothing;  // the answer to the first Initial
  Answer last = Answer::kNothing;   // the answer to the Initial with the token, if one was sent
};

// One abandoned handshake from src (an IPv4 address of this machine, any port) to the QUIC
// listener at ip:port.
DropResult DroppedHandshake(const std::string& src, const std::string& ip, uint16_t port,
                            const DropOptions& o = {});

}  // namespace libp2p::quic_testing
