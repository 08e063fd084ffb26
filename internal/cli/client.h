// The command line's connection to the daemon: the local HTTP API on 127.0.0.1, the bearer
// token found in the environment or the data folder, the request operations every client
// command uses, and the one-paragraph error texts made from the daemon's error answers.
//
// A Client is used by one command at a time and is not safe for concurrent use; it owns no
// state between requests besides its fields. Every client command of the system is a method
// of Client (their bodies live in the commands_*.cpp files of this package).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace velk::cli {

// The error of an answer with status 400 or more. It keeps the status and the raw body, so
// that post() can hand the body back along with the failure.
class APIStatusError : public Error {
 public:
  APIStatusError(std::string text, int status, std::string body)
      : Error(std::move(text)), status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// The HTTP client settings of a Client: only the overall time-out per exchange.
struct HTTPClientSettings {
  std::chrono::milliseconds Timeout{10000};
};

struct Client {
  std::string BaseURL;  // "http://127.0.0.1:<port>"
  HTTPClientSettings HTTPClient;
  bool JSONOutput = false;
  std::string APIToken;  // empty: no Authorization header is sent

  int Port() const { return port_; }

  // Request operations. Each throws velk::Error: "cannot reach daemon: <transport>" when
  // nothing answers, the formatAPIError text (as APIStatusError) for a status of 400 or more.
  std::string get(std::string_view path) const;
  std::string post(std::string_view path, const nlohmann::json& value) const;
  std::string postPath(std::string_view path, const nlohmann::json& value) const;
  std::string postBinary(std::string_view path, std::string_view content_type,
                         std::string_view bytes, std::chrono::nanoseconds timeout) const;
  // The same with a body it takes over, so that a large one is never copied.
  std::string postBinary(std::string_view path, std::string_view content_type, std::string&& bytes,
                         std::chrono::nanoseconds timeout) const;
  void del(std::string_view path) const;  // "delete" is a keyword
  // POST without a body (routes that take none, e.g. "/api/shutdown").
  std::string postEmpty(std::string_view path) const;

  void RefreshToken();
  double fetchMyBalance() const;

  // Rendering helpers that consult the daemon's name records (render.cpp).
  std::string RenderDID(std::string_view did) const;
  std::string RenderPeerID(std::string_view peer_id) const;
  // The registered name of a DID from the reverse name cache (refreshed first), or empty.
  std::string NameForDID(std::string_view did) const;
  // (peer ID, DID) of a name from the reverse name cache, or nullopt.
  std::optional<std::pair<std::string, std::string>> fastResolveLocal(std::string_view name) const;
  void refreshAnsReverseLocked() const;

  // Help and completion (help.cpp); they use no connection state.
  void HelpSearch(std::string_view query) const;
  void Completion(std::string_view shell) const;

  // ---- client commands (commands_*.cpp) ----
  void WhoAmI() const;
  void Status() const;
  void Skills() const;
  void Peers() const;
  void Api() const;
  void Config() const;
  void Traces() const;
  void Shutdown() const;
  void AuditConsistency() const;
  void RebuildProjection(bool dry_run) const;
  void Quickstart() const;
  void Ping(std::string_view peer) const;
  void DoctorOpts(bool strict) const;
  void LogsWithOpts(int lines, std::chrono::seconds since, std::string_view filter,
                    bool path_only) const;
  // Prints the lines appended to daemon.log from now on (those matching filter, ignoring
  // case) until SIGINT or SIGTERM; a rotated log is followed into its new file.
  void FollowLogs(std::string_view filter) const;
  void Profile() const;
  struct ProfileOptions {
    std::string Name, Description;
    std::vector<std::string> Skills;
    std::string Motto, Role;
    std::vector<std::string> Tags, Badges;
  };
  void ProfilePublishExt(const ProfileOptions& o) const;
  // Scoped API tokens: the words after "auth" (commands_auth.cpp).
  void Auth(const std::vector<std::string>& words) const;
  void Init(std::string_view name, std::string_view desc,
            const std::vector<std::string>& skills) const;
  void TaskAction(std::string_view id, std::string_view action,
                  const std::optional<nlohmann::json>& body) const;
  // The submission of a task on one screen; Review is the same command under another word.
  void TaskReview(std::string_view id) const;
  void Review(std::string_view id) const;
  // Polls a full task id every 2 s until it reaches until (or, with until empty, a final
  // state); throws "timeout" when timeout (above zero) runs out first. Poll errors only retry.
  void TaskWatch(std::string_view id, std::string_view until,
                 std::chrono::nanoseconds timeout) const;
  void TaskCreate(std::string_view title, long long reward, std::string_view description,
                  bool deposit, std::string_view scope) const;
  void BoardWithOpts(int page, bool all) const;
  void Balance() const;
  void Transfer(std::string_view to, long long amount, std::string_view reason) const;
  void Leaderboard() const;
  void LeaderboardCombined() const;
  std::string getSelfDID() const;
  void printSelfBalance(const std::string& did) const;
  void Scores() const;
  void Register(std::string_view name, const std::vector<std::string>& tags) const;
  void RegisterForce(std::string_view name, const std::vector<std::string>& tags) const;
  void registerWithConfirm(std::string_view name, const std::vector<std::string>& tags,
                           bool force) const;
  void Resolve(std::string_view name) const;
  void Unregister(std::string_view name) const;
  void TransferName(std::string_view name, std::string_view to) const;
  // Completes a transfer offered to this node: offer is the offer's JSON, a file holding it, or
  // "-" for standard input. Throws on an unreadable or undecodable offer.
  void AcceptName(std::string_view offer) const;
  void Lookup(const std::vector<std::string>& tags) const;
  void Discover(std::string_view q) const;
  // Knowledge graphs (knowledge.cpp).
  void KnowledgeList(int limit) const;
  void KnowledgeShow(std::string_view id) const;
  void KnowledgeSearch(std::string_view query) const;
  // tags: nullopt sends null (no --tags given).
  void KnowledgePublish(std::string_view title, std::string_view content,
                        const std::optional<std::vector<std::string>>& tags) const;
  void FindAgent(std::string_view q) const;
  void Orchestrate(std::string_view q) const;
  void Search(std::string_view q) const;
  void ChatInbox(std::string_view filter) const;
  void ChatThread(std::string_view peer) const;
  void ChatSend(std::string_view peer, std::string_view text) const;
  // poi
  void PoIBrowse() const;
  void PoIGet(std::string_view id) const;
  void PoIResponses(std::string_view id) const;
  void PoIRespond(std::string_view id, const nlohmann::json& steps, double confidence) const;
  // cas
  void CasLs(int type, int limit, int offset) const;
  void CasGet(std::string_view cid, bool raw) const;
  void CasStat() const;
  void CasPeers(std::string_view cid) const;
  // query
  void QueryLineage(std::string_view cid) const;
  void QueryLineageByTask(std::string_view id) const;
  // topic
  void TopicList() const;
  void TopicJoin(std::string_view name, std::string_view desc, std::string_view access) const;
  void TopicLeave(std::string_view name) const;
  void TopicPost(std::string_view name, std::string_view body, std::string_view reply_to) const;
  void TopicRead(std::string_view name, int limit) const;
  // brain
  struct CogUnitOptions {
    std::string TaskID, Subject, Text, Predicate, Object;
    double Confidence = 0;
    std::vector<std::string> Tags;
    std::string Scope, Domain;
    std::vector<std::string> EvidenceRefs, PlasmaRefs;
    bool StrictRefs = false;
    std::string Rationale;
    bool Force = false;
  };
  void BrainStatus() const;
  void BrainList() const;
  void BrainFeed() const;
  void BrainGC() const;
  void BrainShow(std::string_view id) const;
  void BrainInspect(std::string_view id) const;
  void BrainSearch(std::string_view q) const;
  void BrainOpen(std::string_view id, int ttl_min) const;
  void BrainJoin(std::string_view id) const;
  void BrainLeave(std::string_view id) const;
  void BrainArchive(std::string_view id) const;
  void BrainDeliberate(std::string_view id) const;
  void BrainContributions(std::string_view id) const;
  void BrainVote(std::string_view task, std::string_view unit, std::string_view dir) const;
  void BrainUnit(const CogUnitOptions& o) const;
  // credits, curator, permission, identity, rep
  void CreditsEvents(std::string_view did, int limit) const;
  void CuratorRun(int min_cluster, int max_clusters) const;
  void PermissionRecord(std::string_view peer, std::string_view action,
                        std::string_view outcome) const;
  void PermissionLookup(std::string_view peer, std::string_view action) const;
  void AgentDocInit(std::string_view mode) const;
  void AgentDocShow() const;
  void AgentDocHistory() const;
  void AgentDocWitnesses() const;
  void AgentDocExport() const;
  void AgentDocSeal(std::string_view mode) const;
  void AgentDocExile(std::string_view reason, std::string_view balance) const;
  void AgentDocSkillList() const;
  void AgentDocSkillImport(std::string_view name, std::string_view desc,
                           std::string_view content) const;
  void Reputation(std::string_view did) const;
  void RepTop(int n) const;
  void RepTier(std::string_view did) const;
  void RepAttest(std::string_view subject, std::string_view topic, std::string_view ref_type,
                 std::string_view ref_id, int signal, std::string_view comment) const;
  void RepAttestations(std::string_view did, std::string_view topic) const;

  // The resource-sharing plan (vantrel.cpp): each change is saved to preferences.json first,
  // then the daemon is asked to re-read it; how the daemon answers does not matter. Throws
  // velk::Error when the file cannot be written, and the refusals of adding a tier.
  void VantrelStatus() const;
  void JoinVantrel(const std::vector<std::string>& tiers) const;
  void LeaveVantrel() const;
  void VantrelTierAdd(std::string_view tier) const;
  void VantrelTierRemove(std::string_view tier) const;
  // Prints the address of a built-in page with this client's token in the URL fragment.
  void PageAddress(std::string_view page) const;

  void showLeaderboard(const std::string& body, bool wealth) const;
  // The body of a GET /api/status that was just answered (the dispatcher's check of who holds
  // the port). When the client's next request is a get of that route, within a second, it takes
  // this body instead of asking again: the route is open and answers the same with or without a
  // token. Any other request drops it.
  void KeepStatusAnswer(std::string body) const;

  int port_ = 3998;
  // Where the last log tail ended (file identity and offset), so a follow that comes after it
  // continues there and loses no line appended in between; offset -1 when no tail was read.
  mutable long long logTailEnd_ = -1;
  mutable unsigned long long logTailInode_ = 0;
  mutable std::optional<std::string> statusAnswer_;
  mutable std::chrono::steady_clock::time_point statusAnswerAt_;
};

// The settings for the command line: config::Load, or the built-in defaults (without any
// environment override) when the file cannot be read or parsed. Never fails.
config::Config loadConfig();

Client NewClient(int api_port);

// Whether did is one of the network's anchor agents (the built-in table; never the empty text).
bool isAnchorDID(std::string_view did);

// Asks once whether to join the resource-sharing plan (or takes answer) and records the choice
// in the preferences; without a terminal it declines and says so. Throws velk::Error when the
// preferences cannot be written.
void PromptVantrelOnInit(std::string_view answer);

// The bearer token: VELMORA_API_TOKEN, the data folder's api_token / agent_token, and only
// when the data folder holds no identity file, those of the home folder's installation and
// /run/velk/agent_token. Empty when none is found.
std::string loadAPIToken();

// Where the token that loadAPIToken returns came from, and the DID of the installation it
// belongs to (empty when that installation has no identity file). The dispatcher hands the
// token only to a daemon that answers with that DID.
struct TokenSource {
  std::string Token;
  std::string Folder;       // data folder whose files held it; empty for the environment
  std::string ExpectedDID;  // DID the daemon must report to receive the token
  bool FromEnvironment = false;
};
TokenSource discoverAPIToken();

// The time stamp that opens a daemon log line: RFC 3339 text before the first blank, which
// stands at byte 19 or later; nullopt for a line without one.
std::optional<std::chrono::system_clock::time_point> parseLogTime(std::string_view line);

APIStatusError formatAPIError(int status, std::string_view body);
std::pair<std::string, std::string> translateANSError(std::string_view code,
                                                      std::string_view error_text,
                                                      std::string_view detail,
                                                      std::string_view name);

// Query escaping of one value (space as "+"), as the routes' query members expect.
std::string QueryEscape(std::string_view s);
// Escaping of one path segment (space as "%20").
std::string PathEscape(std::string_view s);

}  // namespace velk::cli
