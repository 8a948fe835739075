"""The pdf2zh package of the development engine pack; its engine is `velmora_engine`."""
