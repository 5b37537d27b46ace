/*
 * Test mimic of the stat-monitor extension's library: it only defines the
 * extension's settings, so that they show in pg_settings when the library is
 * in shared_preload_libraries (placeholders from postgresql.conf alone do
 * not).
 */
#include "postgres.h"

#include "fmgr.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

void _PG_init(void);

static int max_buckets = 10;
static int bucket_time = 60;
static int td_compression = 100;

void
_PG_init(void)
{
	DefineCustomIntVariable("vtl_stat_monitor.vtlsm_max_buckets",
							"Number of time buckets kept.", NULL, &max_buckets, 10, 0, 10000,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("vtl_stat_monitor.vtlsm_bucket_time",
							"Length of one time bucket in seconds.", NULL, &bucket_time, 60, 1,
							86400, PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("vtl_stat_monitor.vtlsm_td_compression",
							"Compression of the execution-time digests.", NULL, &td_compression,
							100, 1, 10000, PGC_SIGHUP, 0, NULL, NULL, NULL);
	MarkGUCPrefixReserved("vtl_stat_monitor");
}
