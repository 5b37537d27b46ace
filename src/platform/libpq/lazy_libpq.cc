// The libpq functions the agent calls, forwarding to libpq.so.5 loaded on
// first use (see base/lazy_library.h), so that an agent with no database to
// reach never maps libpq and the thirty libraries under it.
//
// Each forwarder is defined against the declaration in <libpq-fe.h>: C
// functions cannot be overloaded, so a signature that differs from libpq's
// does not compile, and the real function's type is taken from that same
// declaration. A function the code starts to call that is missing here fails
// at link time, naming it; add its forwarder below.
//
// The real function is resolved on the forwarder's first call and kept in a
// function-local static (thread-safe initialisation, a plain load after
// that). A library that cannot be loaded throws sentrel::Error ("cannot load
// libpq.so.5: ...") out of that first call, which reaches the caller like any
// failed connect. Calls that need a handle from libpq (PQclear, PQfinish,
// ...) come after a call that loaded it, so they cannot throw.
#include <libpq-fe.h>

#include "base/lazy_library.h"

namespace {

sentrel::LazyLibrary& Libpq() {
  // Never destroyed: forwarders may run while static objects are destroyed.
  static auto* const library = new sentrel::LazyLibrary("libpq.so.5");
  return *library;
}

}  // namespace

#define LIBPQ_REAL(fn) sentrel::ForwardedFunction<&fn, &Libpq>(#fn)

extern "C" {

int PQcancel(PGcancel* cancel, char* errbuf, int errbufsize) {
  return LIBPQ_REAL(PQcancel)(cancel, errbuf, errbufsize);
}
void PQclear(PGresult* res) { LIBPQ_REAL(PQclear)(res); }
char* PQcmdStatus(PGresult* res) { return LIBPQ_REAL(PQcmdStatus)(res); }
char* PQcmdTuples(PGresult* res) { return LIBPQ_REAL(PQcmdTuples)(res); }
PGconn* PQconnectdb(const char* conninfo) { return LIBPQ_REAL(PQconnectdb)(conninfo); }
PostgresPollingStatusType PQconnectPoll(PGconn* conn) { return LIBPQ_REAL(PQconnectPoll)(conn); }
PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values,
                          int expand_dbname) {
  return LIBPQ_REAL(PQconnectdbParams)(keywords, values, expand_dbname);
}
PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values,
                             int expand_dbname) {
  return LIBPQ_REAL(PQconnectStartParams)(keywords, values, expand_dbname);
}
PQconninfoOption* PQconndefaults(void) { return LIBPQ_REAL(PQconndefaults)(); }
void PQconninfoFree(PQconninfoOption* connOptions) { LIBPQ_REAL(PQconninfoFree)(connOptions); }
PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  return LIBPQ_REAL(PQconninfoParse)(conninfo, errmsg);
}
int PQconsumeInput(PGconn* conn) { return LIBPQ_REAL(PQconsumeInput)(conn); }
char* PQdb(const PGconn* conn) { return LIBPQ_REAL(PQdb)(conn); }
int PQenterPipelineMode(PGconn* conn) { return LIBPQ_REAL(PQenterPipelineMode)(conn); }
char* PQerrorMessage(const PGconn* conn) { return LIBPQ_REAL(PQerrorMessage)(conn); }
char* PQescapeIdentifier(PGconn* conn, const char* str, size_t len) {
  return LIBPQ_REAL(PQescapeIdentifier)(conn, str, len);
}
PGresult* PQexec(PGconn* conn, const char* query) { return LIBPQ_REAL(PQexec)(conn, query); }
PGresult* PQexecParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                       const char* const* paramValues, const int* paramLengths,
                       const int* paramFormats, int resultFormat) {
  return LIBPQ_REAL(PQexecParams)(conn, command, nParams, paramTypes, paramValues, paramLengths,
                                  paramFormats, resultFormat);
}
int PQexitPipelineMode(PGconn* conn) { return LIBPQ_REAL(PQexitPipelineMode)(conn); }
void PQfinish(PGconn* conn) { LIBPQ_REAL(PQfinish)(conn); }
int PQflush(PGconn* conn) { return LIBPQ_REAL(PQflush)(conn); }
char* PQfname(const PGresult* res, int field_num) { return LIBPQ_REAL(PQfname)(res, field_num); }
void PQfreeCancel(PGcancel* cancel) { LIBPQ_REAL(PQfreeCancel)(cancel); }
void PQfreemem(void* ptr) { LIBPQ_REAL(PQfreemem)(ptr); }
Oid PQftype(const PGresult* res, int field_num) { return LIBPQ_REAL(PQftype)(res, field_num); }
PGcancel* PQgetCancel(PGconn* conn) { return LIBPQ_REAL(PQgetCancel)(conn); }
int PQgetCopyData(PGconn* conn, char** buffer, int async) {
  return LIBPQ_REAL(PQgetCopyData)(conn, buffer, async);
}
int PQgetisnull(const PGresult* res, int tup_num, int field_num) {
  return LIBPQ_REAL(PQgetisnull)(res, tup_num, field_num);
}
int PQgetlength(const PGresult* res, int tup_num, int field_num) {
  return LIBPQ_REAL(PQgetlength)(res, tup_num, field_num);
}
PGresult* PQgetResult(PGconn* conn) { return LIBPQ_REAL(PQgetResult)(conn); }
char* PQgetvalue(const PGresult* res, int tup_num, int field_num) {
  return LIBPQ_REAL(PQgetvalue)(res, tup_num, field_num);
}
int PQisBusy(PGconn* conn) { return LIBPQ_REAL(PQisBusy)(conn); }
int PQnfields(const PGresult* res) { return LIBPQ_REAL(PQnfields)(res); }
int PQntuples(const PGresult* res) { return LIBPQ_REAL(PQntuples)(res); }
PGpipelineStatus PQpipelineStatus(const PGconn* conn) { return LIBPQ_REAL(PQpipelineStatus)(conn); }
int PQpipelineSync(PGconn* conn) { return LIBPQ_REAL(PQpipelineSync)(conn); }
int PQputCopyData(PGconn* conn, const char* buffer, int nbytes) {
  return LIBPQ_REAL(PQputCopyData)(conn, buffer, nbytes);
}
int PQputCopyEnd(PGconn* conn, const char* errormsg) {
  return LIBPQ_REAL(PQputCopyEnd)(conn, errormsg);
}
char* PQresultErrorField(const PGresult* res, int fieldcode) {
  return LIBPQ_REAL(PQresultErrorField)(res, fieldcode);
}
char* PQresultErrorMessage(const PGresult* res) { return LIBPQ_REAL(PQresultErrorMessage)(res); }
ExecStatusType PQresultStatus(const PGresult* res) { return LIBPQ_REAL(PQresultStatus)(res); }
int PQsendQuery(PGconn* conn, const char* query) { return LIBPQ_REAL(PQsendQuery)(conn, query); }
int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                      const char* const* paramValues, const int* paramLengths,
                      const int* paramFormats, int resultFormat) {
  return LIBPQ_REAL(PQsendQueryParams)(conn, command, nParams, paramTypes, paramValues,
                                       paramLengths, paramFormats, resultFormat);
}
int PQserverVersion(const PGconn* conn) { return LIBPQ_REAL(PQserverVersion)(conn); }
int PQsetnonblocking(PGconn* conn, int arg) { return LIBPQ_REAL(PQsetnonblocking)(conn, arg); }
PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
  return LIBPQ_REAL(PQsetNoticeProcessor)(conn, proc, arg);
}
int PQsetSingleRowMode(PGconn* conn) { return LIBPQ_REAL(PQsetSingleRowMode)(conn); }
int PQsocket(const PGconn* conn) { return LIBPQ_REAL(PQsocket)(conn); }
ConnStatusType PQstatus(const PGconn* conn) { return LIBPQ_REAL(PQstatus)(conn); }
PGTransactionStatusType PQtransactionStatus(const PGconn* conn) {
  return LIBPQ_REAL(PQtransactionStatus)(conn);
}

}  // extern "C"

#undef LIBPQ_REAL
