// placeholder until the engine error lands
