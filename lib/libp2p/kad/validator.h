// Record validation for the DHT: a Validator decides whether a value may be stored under a key
// and which of several values is the best. Keys are "/<namespace>/<rest>"; the namespaced
// validator hands each key to the validator registered for its namespace and refuses keys of
// any other namespace.
//
// Validators are called from the DHT's tasks on any thread and must be safe for concurrent use.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace libp2p::kad {

class Validator {
 public:
  virtual ~Validator() = default;
  // Throws (any std::exception, whose text says why) when value is not acceptable under key.
  virtual void Validate(const std::string& key, const std::string& value) const = 0;
  // The index of the best of values (all for key). Values that do not validate must never win;
  // implementations return 0 when none is valid. Throwing counts as "take the first".
  virtual size_t Select(const std::string& key, const std::vector<std::string>& values) const = 0;
};

// A validator made of two functions.
class FuncValidator : public Validator {
 public:
  using ValidateFn = std::function<void(const std::string& key, const std::string& value)>;
  using SelectFn =
      std::function<size_t(const std::string& key, const std::vector<std::string>& values)>;
  FuncValidator(ValidateFn v, SelectFn s) : validate_(std::move(v)), select_(std::move(s)) {}
  void Validate(const std::string& key, const std::string& value) const override {
    validate_(key, value);
  }
  size_t Select(const std::string& key, const std::vector<std::string>& values) const override {
    return select_ ? select_(key, values) : 0;
  }

 private:
  ValidateFn validate_;
  SelectFn select_;
};

class NamespacedValidator : public Validator {
 public:
  NamespacedValidator() = default;
  explicit NamespacedValidator(std::map<std::string, std::shared_ptr<Validator>> ns)
      : ns_(std::move(ns)) {}
  void Add(const std::string& ns, std::shared_ptr<Validator> v) { ns_[ns] = std::move(v); }
  // Not thread-safe against concurrent Validate: register every namespace before the DHT runs.

  // Throws libp2p::Error "invalid record key" for a key without a namespace, "invalid record
  // keytype" for an unregistered namespace, or what the namespace's validator throws.
  void Validate(const std::string& key, const std::string& value) const override;
  size_t Select(const std::string& key, const std::vector<std::string>& values) const override;

  // "velk-ans" of "/velk-ans/bob"; empty when the key has no namespace.
  static std::string Namespace(std::string_view key);

 private:
  const Validator& forKey(const std::string& key) const;
  std::map<std::string, std::shared_ptr<Validator>> ns_;
};

}  // namespace libp2p::kad
