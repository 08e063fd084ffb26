#include "internal/brain/compiler.h"

#include <limits>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace velk::brain {
namespace {

constexpr int64_t kDurSecondNs = 1000000000;
constexpr int64_t kDurMinuteNs = 60 * kDurSecondNs;
constexpr int64_t kDurHourNs = 60 * kDurMinuteNs;
constexpr int64_t kDurDayNs = 24 * kDurHourNs;

int64_t compiledTTLNs(const protocol::ccp::Contract* contract) {
  if (!contract || !contract->Commercial || contract->Commercial->Timeout.empty()) {
    return kCompiledDefaultTTLNs;
  }
  try {
    const int64_t d = parseISO8601(contract->Commercial->Timeout);
    return d > 0 ? d : kCompiledDefaultTTLNs;
  } catch (const std::exception&) {
    return kCompiledDefaultTTLNs;
  }
}

std::vector<Seat> compiledSeats(const protocol::ets::Template* tmpl) {
  std::vector<Seat> seats;
  if (!tmpl || tmpl->Steps.empty()) {
    seats.push_back(Seat{.ID = "main", .Role = "claimant", .State = "open", .Source = "ets"});
    return seats;
  }
  for (const auto& step : tmpl->Steps) {
    auto hint = step.Hints.find("assignee");
    seats.push_back(Seat{.ID = step.ID,
                         .Role = hint != step.Hints.end() ? hint->second : "any",
                         .State = "open",
                         .After = step.After,
                         .Source = "ets",
                         .Hints = step.Hints});
  }
  return seats;
}

}  // namespace

int64_t parseInt(std::string_view text) {
  if (text.empty()) throw Error("brain: expected number");
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw Errorf("brain: invalid number \"{}\"", text);
    if (__builtin_mul_overflow(v, int64_t{10}, &v) || __builtin_add_overflow(v, c - '0', &v)) {
      throw Error("brain: number out of range");
    }
  }
  return v;
}

int64_t parseISO8601(std::string_view text) {
  if (text.size() < 2 || text[0] != 'P') {
    throw Errorf("brain: invalid ISO 8601 duration \"{}\"", text);
  }
  const std::string_view rest = text.substr(1);
  std::string digits;
  bool time_part = false;
  int64_t total = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == 'T') {
      time_part = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      continue;
    }
    int64_t unit = 0;
    if (c == 'D' && !time_part) unit = kDurDayNs;
    if (time_part && c == 'H') unit = kDurHourNs;
    if (time_part && c == 'M') unit = kDurMinuteNs;
    if (time_part && c == 'S') unit = kDurSecondNs;
    if (unit == 0) {
      // The whole code point, so that a multi-byte character is named as it was written.
      size_t len = 1;
      const auto lead = static_cast<unsigned char>(c);
      if (lead >= 0xF0) {
        len = 4;
      } else if (lead >= 0xE0) {
        len = 3;
      } else if (lead >= 0xC0) {
        len = 2;
      }
      throw Errorf("brain: unexpected char {} in duration \"{}\"", rest.substr(i, len), rest);
    }
    const int64_t n = parseInt(digits);
    int64_t part = 0;
    if (__builtin_mul_overflow(n, unit, &part) || __builtin_add_overflow(total, part, &total)) {
      throw Error("brain: duration out of range");
    }
    digits.clear();
  }
  return total;
}

std::shared_ptr<Blackboard> Compile(const std::string& task_id, const std::string& creator_id,
                                    const std::string& node_id,
                                    const protocol::ccp::Contract* contract,
                                    const protocol::ets::Template* tmpl) {
  const int64_t ttl_ms = compiledTTLNs(contract) / 1000000;
  auto board = std::make_shared<Blackboard>(task_id, creator_id, node_id, ttl_ms);
  std::vector<Seat> seats = compiledSeats(tmpl);
  if (contract && contract->Participation &&
      (contract->Participation->Mode == "targeted" || contract->Participation->Mode == "private")) {
    board->SetSyncGated(true);
  }
  if (contract) {
    for (auto& seat : seats) {
      for (const auto& v : contract->Verifications)
        seat.Hints["verify." + v.AcceptType] = v.Authority;
    }
  }
  for (auto& seat : seats) {
    try {
      board->AddCompiledSeat(std::move(seat));
    } catch (const std::exception&) {
      // A template naming one step twice keeps the first; the board still compiles.
    }
  }
  return board;
}

protocol::ets::Template Sediment(const Blackboard& board) {
  const BBPhase phase = board.GetPhase();
  if (phase != BBPhase::kConcluded && phase != BBPhase::kArchived) {
    throw Errorf("brain: sediment requires concluded or archived phase, got {}", PhaseName(phase));
  }
  protocol::ets::Template t;
  t.Version = "1.0";
  t.Role = "hint";
  for (const auto& seat : board.GetSeats()) {
    protocol::ets::Step step;
    step.ID = seat.ID;
    step.After = seat.After;
    step.Description = "Sedimented from seat " + seat.ID;
    step.Hints = seat.Hints;
    step.Hints["seat.role"] = seat.Role;
    step.Hints["seat.state"] = seat.State;
    step.Hints["seat.source"] = seat.Source;
    if (!seat.Assignee.empty()) step.Hints["seat.assignee"] = seat.Assignee;
    t.Steps.push_back(std::move(step));
  }
  t.Meta = {{.Name = "origin", .Value = "sedimentation"},
            {.Name = "source_task", .Value = board.TaskID()},
            {.Name = "sedimented_at", .Value = NowRFC3339()}};
  return t;
}

}  // namespace velk::brain
