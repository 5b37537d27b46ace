// SPIFFE identifiers: "spiffe://<trust domain>/<path>".
//
// Parsing follows the SPIFFE ID rules: the scheme is "spiffe"; the trust
// domain holds only lower-case letters, digits, ".", "-" and "_"; the path
// is made of non-empty segments of letters, digits, ".", "-" and "_", none of
// them "." or ".."; no query, fragment, port or user information.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sentrel::link::spiffe {

class InvalidIDError : public Error {
 public:
  using Error::Error;
};

class TrustDomain {
 public:
  // Accepts "example.org" or "spiffe://example.org"; throws InvalidIDError.
  static TrustDomain Parse(std::string_view text);

  const std::string& name() const { return name_; }
  std::string IDString() const { return "spiffe://" + name_; }
  bool operator==(const TrustDomain&) const = default;

 private:
  friend class ID;
  std::string name_;
};

class ID {
 public:
  // Throws InvalidIDError naming the problem.
  static ID Parse(std::string_view text);

  const TrustDomain& trust_domain() const { return trust_domain_; }
  const std::string& path() const { return path_; }
  std::string String() const { return trust_domain_.IDString() + path_; }
  bool operator==(const ID&) const = default;

 private:
  TrustDomain trust_domain_;
  std::string path_;  // "" or "/seg/seg"
};

}  // namespace sentrel::link::spiffe
