-- Test mimic of the AI extension: nothing the agent reads changes from 7.1.9 to 7.2.0.
\echo Use "ALTER EXTENSION mnex UPDATE" to load this file. \quit
