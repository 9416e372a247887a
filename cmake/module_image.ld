/* The module's writable data in sections of its own, so that the platform
   can give every load a fresh image, as a kernel loads a module anew each
   time it is inserted. Added to the default script (INSERT) of every program
   that links the module. */
SECTIONS
{
  .zkmod_data : ALIGN(64)
  {
    __zkmod_data_start = .;
    *libzknrd.a:*(.data .data.* .data.rel .data.rel.local .data.rel.local.*)
    __zkmod_data_end = .;
  }
}
INSERT AFTER .data;
SECTIONS
{
  .zkmod_bss (NOLOAD) : ALIGN(64)
  {
    __zkmod_bss_start = .;
    *libzknrd.a:*(.bss .bss.* COMMON)
    __zkmod_bss_end = .;
  }
}
INSERT AFTER .bss;
