-- Test mimic of the AI extension: nothing changes from 5.2.0 to 5.3.0.
\echo Use "ALTER EXTENSION mnex UPDATE" to load this file. \quit
