/*
 * Test mimic of the AI extension's library: loadable through
 * shared_preload_libraries, so that tests of the set-up checks can run a
 * server that preloads it. It defines nothing.
 */
#include "postgres.h"

#include "fmgr.h"

PG_MODULE_MAGIC;

void _PG_init(void);

void
_PG_init(void)
{
}
