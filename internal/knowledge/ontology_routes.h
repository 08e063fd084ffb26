// The intent ontology as part of the knowledge feature: the tables made at start, the routes
// under /api/ontology/, /api/dag/ and /api/tags/, the announcement of submitted patches on
// "/velk/ontology/<domain>" (published, never read), the learning of every task accepted on this
// node from its bundle's workflow, the ontology half of a content-store recovery and the tag
// suggestions of the name registration.
//
// A patch block is written as this node (the block store checks every block against its
// author's key); the patch inside still names whoever taught it. Each merged patch that has a
// block is recorded by CID, so that a recovery merges only blocks not merged before.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"
#include "internal/knowledge/pitdag.h"

namespace velk::tasks {
struct Task;
}

namespace velk::knowledge {

inline constexpr const char* kOntologyTopicPrefix = "/velk/ontology/";

// Turning a solved task into a challenge for other agents. The challenge subsystem is not part
// of this node yet: the default does nothing. Called only for public tasks, after a merge.
class ChallengeSeeder {
 public:
  virtual ~ChallengeSeeder() = default;
  virtual void generatePoIChallengeFromTask(const tasks::Task& task, const PitDAG& dag) = 0;
};

class Ontology;

// Registers the routes and start steps; the returned object holds their state and must outlive
// the daemon's run. seeder may be null (nothing is seeded).
std::shared_ptr<Ontology> RegisterOntology(daemon::Registrar& r,
                                           std::shared_ptr<ChallengeSeeder> seeder = nullptr);

}  // namespace velk::knowledge
