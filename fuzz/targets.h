// Fuzz targets of the agent's parsers of outside input.
//
// Each function takes one input as libFuzzer hands it over, runs it through a
// parser and through what the agent does next with the result, and checks the
// properties the rest of the agent relies on (round trips, canonical forms,
// masking). A function never throws: it swallows the errors the parsers
// document for bad input (sentrel::Error and its kinds) and lets anything
// else escape, so that a foreign exception, a failed check (which aborts), a
// sanitizer finding or a crash is a finding. Each returns 0, as libFuzzer
// wants.
//
// The functions are shared by the libFuzzer executables of the fuzz build
// (one <name>_fuzzer per target, see targets.txt) and by fuzz_replay_test,
// which runs every seed and regression input through them in the normal
// build. Inputs of the config_loader and imageset targets carry a leading
// mode byte; see their comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sentrel::fuzz {

using TargetFunction = int (*)(const uint8_t* data, size_t size);

// Byte 0: 'j' reads the rest as a JSON configuration file, anything else as
// a YAML one. The file text ends at the first NUL byte; after it come
// environment variables, one NAME=VALUE a line, both for SENTREL_* overrides
// and for $NAME expansion. The loaded configuration must re-encode and
// decode to itself.
int FuzzConfigLoader(const uint8_t* data, size_t size);
// JSON text decoded as the whole AgentConfiguration, strictly and leniently;
// whatever decodes must re-encode and decode to itself.
int FuzzConfigCodec(const uint8_t* data, size_t size);
// JSON text decoded through the agent's shared scheme (apis/shared_scheme.h); the
// re-encoded object must be a fixed point of decoding and encoding.
int FuzzKubeCodec(const uint8_t* data, size_t size);
// tnsnames.ora text, and the DSNs of its entries.
int FuzzTnsNames(const uint8_t* data, size_t size);
// The CSV of configure-onprem-dbs; the DSN of each PostgreSQL entry must
// parse back to the entry's host, port, user, password, database and sslmode.
int FuzzOnpremCsv(const uint8_t* data, size_t size);
// Byte 0 picks what the rest is: 0 the stored text (base64 of gzip of YAML),
// 1 the gzip stream, 2 the YAML (both wrapped here as they are stored), 3 an
// image-set file. A set that reads must marshal and read back to itself.
int FuzzImageSet(const uint8_t* data, size_t size);
// A registry answer (leading byte: bearer challenge, link header, manifest,
// URL): a parsed next page never leaves the registry, a parsed URL's text
// parses to itself without user information.
int FuzzRegistryAnswer(const uint8_t* data, size_t size);
// An AWS answer read as XML: the tree stays within the depth and element
// limits, and element names carry no namespace prefix.
int FuzzAwsAnswer(const uint8_t* data, size_t size);
// A posted AdmissionReview body, answered by a mutating handler that labels
// the object; the answer's JSON patch must turn the object into the mutated
// one, and a patch between the old and the new object must apply too. The
// review's objects and that patch are what the JSON library's own reader and
// difference make of them.
int FuzzAdmissionReview(const uint8_t* data, size_t size);
// The certificate and key files of a TLS server (the certificate's text,
// then a NUL byte and the key's; without a NUL, one text for both): the
// loader refuses a file over its size limit, a rewrite of the same content
// is no change, and a rotation to other content is served exactly when that
// pair loads on its own.
int FuzzServingCertificate(const uint8_t* data, size_t size);
// A DSN: parsing, keywords, URL form, scheme, the rewrite for another
// database; a parsed password never survives masking, and every DSN that
// parses can be rewritten.
int FuzzDsn(const uint8_t* data, size_t size);
// An Oracle DSN: parsing and the SQL*Plus login made from it; an accepted
// login takes exactly one line of SQL*Plus's input, a refused one never
// shows the password.
int FuzzOracleDsn(const uint8_t* data, size_t size);
// Text as an array of the access-rule view (elements stay UTF-8) and as the
// settings fetcher's DSN (it carries the fetcher's application name and, as
// libpq reads it, every other setting of the text).
int FuzzSettingsText(const uint8_t* data, size_t size);
// Up to two quantities, one a line: canonical text fixed point, scaled
// values, exact arithmetic.
int FuzzQuantity(const uint8_t* data, size_t size);
// A selector text (or, for a JSON object, a structured LabelSelector):
// printing and parsing back, matching.
int FuzzLabelSelector(const uint8_t* data, size_t size);
// A peer's status text as the stream client reads a refusal of a message
// as too large: the size and limit it names parse back from their own text,
// and a record of writes finds that size within its bounds.
int FuzzRefusedSize(const uint8_t* data, size_t size);
// A duration text; also the first eight bytes as a duration, formatted and
// parsed back.
int FuzzDuration(const uint8_t* data, size_t size);
// An RFC 3339 time stamp; also the first eight bytes as an instant, formatted
// and parsed back.
int FuzzRfc3339(const uint8_t* data, size_t size);
// A server banner, Postgres version text, image reference and, split at the
// first line break, two extension versions: printing and parsing back,
// comparison.
int FuzzVersion(const uint8_t* data, size_t size);
// Query definitions of the metrics exporter (written back and read again),
// the same bytes as a text array, a connection string to mask and a database
// name to put into a URL.
int FuzzExporterConfig(const uint8_t* data, size_t size);
// A query-text sample's JSON: written with its numbers kept, a fixed point of
// reading and writing; an encoded `query_text` decodes to the original.
int FuzzQueryTextJson(const uint8_t* data, size_t size);

// A package values schema (OpenAPI 3, JSON or YAML): its metadata and its
// user-configurable schema; services re-encode to themselves, the schema stays
// within the depth limit and serialises.
int FuzzValuesSchema(const uint8_t* data, size_t size);
// A scraped text exposition read into OTLP metrics; every metric has a type
// and the points of a histogram as many bucket counts as bounds plus one.
int FuzzPromText(const uint8_t* data, size_t size);
// An OTTL condition (byte 0 even) or statement (odd), in the context byte 1
// picks, run on a small fixture.
int FuzzOttl(const uint8_t* data, size_t size);
// An OTLP request body as the receiver gets it: byte 0 bit 0 picks logs
// (else metrics), bit 1 a gzip body (inflated within 1 MiB). Whatever
// protobuf parses must have been reckoned before, at no fewer bytes than the
// parsed data holds.
int FuzzOtlpReceiver(const uint8_t* data, size_t size);
// An OTLP request body in the JSON encoding: byte 0 bit 0 picks logs (else
// metrics). What the transcoder writes stays within its limit, is
// reckoned, and parses, at no more bytes than reckoned.
int FuzzOtlpJson(const uint8_t* data, size_t size);
// The vector-index JSON of a knowledge base; an index that parses has a known
// type with the matching configuration.
int FuzzVectorIndex(const uint8_t* data, size_t size);
// What an HTTP/2 client sends a plaintext gRPC port, as the front follows
// it: byte 0 picks the size of the reads (0: whole), byte 1 the room its
// address has, byte 2 (times 4) where the server's SETTINGS are seen; the
// rest is the client's bytes. Verdict and counts do not depend on how the
// reads split them, and stay within the bounds.
int FuzzHttp2Frames(const uint8_t* data, size_t size);

struct Target {
  const char* name;  // as in targets.txt and the corpus directories
  TargetFunction function;
};

// Every target, in the order of targets.txt.
std::span<const Target> Targets();

}  // namespace sentrel::fuzz
