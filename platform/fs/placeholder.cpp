// placeholder until the file layer lands
