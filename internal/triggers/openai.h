// The connector for OpenAI-compatible servers (chat completions or responses): instead of a
// payload of its own it sends the model a prompt about the event, rendered from a template over
// the wake-up payload. With streaming the wake-up counts as delivered at the first byte of the
// answer and the rest of the stream is read out in the background; a binding drains at most
// kMaxStreams streams at once, and Close ends them all.
//
// Safe for concurrent use; every request goes through the node's one HTTP client.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/triggers/connector.h"
#include "internal/triggers/tmpl.h"

namespace velk::triggers {

struct OpenAIConfig {
  std::string Endpoint{}, Path{}, Token{}, Model{}, System{}, PromptTemplate{};
  int MaxTokens = 0;
  double Temperature = 0;
  bool Store = false;
  std::string HealthPath{};
  std::map<std::string, std::string> ExtraHeaders{};
  std::chrono::milliseconds Timeout{0}, StreamTimeout{0};
  bool UseResponsesAPI = false, Background = false, Stream = false;
};

// Reads the binding's configuration map; values of the wrong JSON type are ignored.
OpenAIConfig OpenAIConfigFromMap(const std::string& endpoint, const std::string& token,
                                 const std::optional<nlohmann::json>& m);

// The default prompt template, 31 lines.
const std::string& DefaultPromptTemplate();

class OpenAIConnector : public Connector {
 public:
  static constexpr int kMaxStreams = 4;

  // Throw "agentbackend: invalid payload: prompt_template: <parser error>".
  static std::shared_ptr<OpenAIConnector> NewChat(OpenAIConfig cfg, Capabilities caps);
  static std::shared_ptr<OpenAIConnector> NewResponses(OpenAIConfig cfg, Capabilities caps);
  ~OpenAIConnector() override;

  Capabilities Caps() const override { return caps_; }
  void Health(Deadline d) override;
  std::string Kind() const override { return kind_; }
  WakeupResult Wake(Deadline d, const WakeupPayload& p) override;
  bool Local() const override { return local_; }
  // Ends every stream still being read and waits (a few seconds at most) until they ended.
  void Close() override;

  const OpenAIConfig& Config() const { return cfg_; }
  std::string RenderPrompt(const WakeupPayload& p) const;
  std::string BuildBody(const std::string& prompt, const WakeupPayload& p) const;
  // Fills BackendMsg and RuntimeID from an answer body.
  void ParseResponse(const std::string& body, WakeupResult& r) const;
  int ActiveStreams() const;

  struct Streams;

 private:
  OpenAIConnector(std::string kind, OpenAIConfig cfg, Capabilities caps);
  void applyHeaders(std::vector<std::pair<std::string, std::string>>& h) const;
  WakeupResult wakeStreaming(const std::string& body, const WakeupPayload& p);

  std::string kind_;
  OpenAIConfig cfg_;
  Capabilities caps_;
  std::shared_ptr<const Template> prompt_;
  bool local_ = false;
  std::shared_ptr<Streams> streams_;
};

}  // namespace velk::triggers
