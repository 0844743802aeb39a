// magic_db.h - the compiled magic database built into the listing (magic_db.c lays it down)
#pragma once

// Writable: on a machine of the other byte order libmagic swaps it in place.
extern "C" unsigned char tarnifex_magic_db[];
extern "C" const unsigned char tarnifex_magic_db_end[];
