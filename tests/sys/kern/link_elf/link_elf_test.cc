// The class "elf32" (placeholder until its tests land).
