"""ordano.algorithm: small numerical helpers shared by the package's demonstrations."""
