// The unixODBC functions the agent calls, forwarding to libodbc.so.2 loaded
// on first use (see base/lazy_library.h): only an agent that opens an ODBC
// connection maps the driver manager. Same scheme as the libpq forwarders:
// each forwarder is defined against the declaration in the ODBC headers, so
// a mismatch does not compile, and a function called but missing here fails
// at link time.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include "base/lazy_library.h"

namespace {

sentrel::LazyLibrary& Libodbc() {
  // Never destroyed: forwarders may run while static objects are destroyed.
  static auto* const library = new sentrel::LazyLibrary("libodbc.so.2");
  return *library;
}

}  // namespace

#define LIBODBC_REAL(fn) sentrel::ForwardedFunction<&fn, &Libodbc>(#fn)

extern "C" {

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  return LIBODBC_REAL(SQLAllocHandle)(type, input, output);
}
SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  return LIBODBC_REAL(SQLFreeHandle)(type, handle);
}
SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV env, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER len) {
  return LIBODBC_REAL(SQLSetEnvAttr)(env, attr, value, len);
}
SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC dbc, SQLINTEGER attr, SQLPOINTER value,
                                    SQLINTEGER len) {
  return LIBODBC_REAL(SQLSetConnectAttr)(dbc, attr, value, len);
}
SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC dbc, SQLHWND hwnd, SQLWCHAR* in, SQLSMALLINT in_len,
                                    SQLWCHAR* out, SQLSMALLINT out_max, SQLSMALLINT* out_len,
                                    SQLUSMALLINT completion) {
  return LIBODBC_REAL(SQLDriverConnectW)(dbc, hwnd, in, in_len, out, out_max, out_len, completion);
}
SQLRETURN SQL_API SQLDisconnect(SQLHDBC dbc) { return LIBODBC_REAL(SQLDisconnect)(dbc); }
SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT rec,
                                 SQLWCHAR* state, SQLINTEGER* native, SQLWCHAR* msg,
                                 SQLSMALLINT msg_max, SQLSMALLINT* msg_len) {
  return LIBODBC_REAL(SQLGetDiagRecW)(type, handle, rec, state, native, msg, msg_max, msg_len);
}
SQLRETURN SQL_API SQLBindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT io,
                                   SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN size,
                                   SQLSMALLINT scale, SQLPOINTER value, SQLLEN value_max,
                                   SQLLEN* ind) {
  return LIBODBC_REAL(SQLBindParameter)(stmt, number, io, c_type, sql_type, size, scale, value,
                                        value_max, ind);
}
SQLRETURN SQL_API SQLCancel(SQLHSTMT stmt) { return LIBODBC_REAL(SQLCancel)(stmt); }
SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT stmt, SQLWCHAR* text, SQLINTEGER len) {
  return LIBODBC_REAL(SQLExecDirectW)(stmt, text, len);
}
SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT stmt, SQLSMALLINT* count) {
  return LIBODBC_REAL(SQLNumResultCols)(stmt, count);
}
SQLRETURN SQL_API SQLFetch(SQLHSTMT stmt) { return LIBODBC_REAL(SQLFetch)(stmt); }
SQLRETURN SQL_API SQLGetData(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT type, SQLPOINTER value,
                             SQLLEN max, SQLLEN* ind) {
  return LIBODBC_REAL(SQLGetData)(stmt, column, type, value, max, ind);
}

}  // extern "C"
