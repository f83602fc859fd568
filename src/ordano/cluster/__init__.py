"""ordano.cluster"""
