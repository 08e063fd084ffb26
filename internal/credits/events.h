// The events of the credit accounts (daemon/events.h), with the record they carry: one
// CreditMoved for every row of the credit log, in the order the rows were recorded. Observers
// include only this header:
//
//   s.Observe<credits::CreditMoved>("kanban", [](const credits::CreditMoved& e) { ... });
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::credits {

// One row of the credit log: one account's movement, with its balances before and after.
struct CreditEvent {
  std::string ID;
  int Version = 1;
  std::string Type;
  std::string Peer;
  std::string Counterparty;
  int64_t Amount = 0;
  std::string Reason;
  std::string RefID;
  std::string Timestamp;
  int64_t ShellBefore = 0;
  int64_t ShellAfter = 0;
  int64_t LockedBefore = 0;
  int64_t LockedAfter = 0;
};

// A movement of credits the log recorded, published after its transaction committed, within
// about a second (the credit routes publish at once). Every writer of the log is covered:
// transfers ("credit.transfer", one row for each of the two accounts), escrow locks, releases
// and slashes ("lock.escrow", "release.escrow", "slash.escrow"), rewards, fees, grants, burns
// and the movements applied from peers' messages. Type, Peer, Amount and RefID say which.
struct CreditMoved {
  static constexpr std::string_view kEventName = "credit movement";

  CreditEvent Entry{};
};

}  // namespace velk::credits
