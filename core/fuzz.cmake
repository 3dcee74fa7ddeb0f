# Fuzz targets of the core: the JSON records and the value decoders.
kv_fuzz(core_json_records DEPS korvidane_core_records korvidane_core_decoders)
kv_fuzz(core_decoders DEPS korvidane_core_decoders)
