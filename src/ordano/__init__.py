"""ordano: numerical routines as C++ extension modules.

- ``ordano.image.sift``: SIFT keypoints and descriptors
- ``ordano.neuralnet.tovrin``: residual networks on PyTorch
- ``ordano.regression.linear``: least squares with stepwise selection
- ``ordano.cluster.quenset``: k-means that chooses its number of clusters
- ``ordano.language.fasmel``: common subsequences, substrings and prefixes

Each module is imported on its own and loads only its own dependencies.
"""
