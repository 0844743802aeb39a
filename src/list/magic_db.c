/* magic_db.c - the compiled magic database, built into the listing so that it needs no
 * file at run time. In .data: on a machine of the other byte order, libmagic swaps
 * it in place as it loads it. */
__asm__(".pushsection .data\n"
        ".balign 16\n"
        ".globl tarnifex_magic_db\n"
        "tarnifex_magic_db:\n"
        ".incbin \"" TARNIFEX_MAGIC_DB "\"\n"
        ".globl tarnifex_magic_db_end\n"
        "tarnifex_magic_db_end:\n"
        ".popsection\n");
