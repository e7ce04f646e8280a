// account-lab's support invitations: invitations under their codes, organisations' branding, and
// the claims that tell an invitation the host's device ID.
//
//   GET  /v1/invite/{code}        the invitation's answer, until a claim has used it up: 404 then
//   GET  /v1/brand/{org}          the organisation's branding
//   POST /v1/invite/{code}/claim  a claim: kept (code and body), the invitation used up, 200 {};
//                                 404 for a used invitation. Scripted answers given
//                                 with `next_claims` go first, one claim each, and use nothing up.
//
// Answers are JSON texts as given, so a test can hand out broken ones too. Installs itself as
// the lab's responder; codes and organisations it does not know fall through to the lab's
// scripts (404 without one).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/account-lab/lab.hpp"

namespace tools::account_lab {

class Invites {
public:
  struct Claim {
    std::string code;
    std::string body;
  };

  explicit Invites(Lab& lab);
  Invites(const Invites&) = delete;
  Invites& operator=(const Invites&) = delete;

  // GET /v1/invite/{code} answers 200 `answer` until the invitation is claimed.
  void invitation(const std::string& code, std::string answer);
  // GET /v1/brand/{org} answers 200 `brand`.
  void brand(const std::string& org, std::string brand);
  // The next claims get these answers, one each, in order.
  void next_claims(std::vector<Script> answers);
  // The claims received, scripted ones included.
  [[nodiscard]] std::vector<Claim> claims() const;

private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, std::string> invitations, brands;
    std::set<std::string> used;
    std::deque<Script> scripted;
    std::vector<Claim> claims;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tools::account_lab
