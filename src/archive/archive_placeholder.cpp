// Placeholder until the archive sources land; delete once any other file exists here.
